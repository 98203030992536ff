// The controls of the settings pages: a label pointing at its control, the
// control, and an optional muted description under it.
import { useId, type InputHTMLAttributes, type ReactNode, type SelectHTMLAttributes } from "react";
import styles from "./Setting.module.css";

export function SettingSection({ children }: { children?: ReactNode }) {
  return <section className={styles.section}>{children}</section>;
}

export function SettingTitle({ children }: { children?: ReactNode }) {
  return <h3 className={styles.title}>{children}</h3>;
}

export function SettingDescription({ children }: { children?: ReactNode }) {
  return <p className={styles.description}>{children}</p>;
}

interface SettingLabelProps {
  htmlFor: string;
  noMargin?: boolean;
  children?: ReactNode;
}

export function SettingLabel({ htmlFor, noMargin, children }: SettingLabelProps) {
  return (
    <label htmlFor={htmlFor} className={noMargin ? `${styles.label} ${styles.noMargin}` : styles.label}>
      {children}
    </label>
  );
}

interface Described {
  label: ReactNode;
  description?: ReactNode;
}

function Description({ children }: { children?: ReactNode }) {
  return children === undefined || children === null ? null : <SettingDescription>{children}</SettingDescription>;
}

type SettingInputProps = Described & Omit<InputHTMLAttributes<HTMLInputElement>, "id">;

export function SettingInput({ label, description, className, ...input }: SettingInputProps) {
  const id = useId();
  return (
    <div>
      <SettingLabel htmlFor={id}>{label}</SettingLabel>
      <input {...input} id={id} autoComplete="off" className={className ? `${styles.input} ${className}` : styles.input} />
      <Description>{description}</Description>
    </div>
  );
}

export interface SettingOption {
  value: string;
  label: string;
  disabled?: boolean;
}

type SettingSelectProps = Described &
  Omit<SelectHTMLAttributes<HTMLSelectElement>, "id" | "children"> & { options: readonly SettingOption[] };

export function SettingSelect({ label, description, options, ...select }: SettingSelectProps) {
  const id = useId();
  return (
    <div>
      <SettingLabel htmlFor={id}>{label}</SettingLabel>
      <select {...select} id={id} className={styles.input}>
        {options.map((option) => (
          <option key={option.value} value={option.value} disabled={option.disabled}>
            {option.label}
          </option>
        ))}
      </select>
      <Description>{description}</Description>
    </div>
  );
}

type SettingColorProps = Described & Omit<InputHTMLAttributes<HTMLInputElement>, "id" | "type">;

export function SettingColor(props: SettingColorProps) {
  return <SettingInput {...props} type="color" className={styles.color} />;
}

interface SettingCheckboxProps {
  title: ReactNode;
  description?: ReactNode;
  value: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}

export function SettingCheckbox({ title, description, value, onChange, disabled }: SettingCheckboxProps) {
  const id = useId();
  return (
    <div>
      <div className={styles.checkboxRow}>
        <input
          id={id}
          type="checkbox"
          className={styles.checkbox}
          checked={value}
          disabled={disabled}
          onChange={(event) => onChange(event.currentTarget.checked)}
        />
        <SettingLabel htmlFor={id} noMargin>
          {title}
        </SettingLabel>
      </div>
      <Description>{description}</Description>
    </div>
  );
}
