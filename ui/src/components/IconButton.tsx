import type { ButtonHTMLAttributes } from "react";
import { Icon, type IconName, type IconSize } from "./Icon";
import styles from "./IconButton.module.css";

interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> {
  label: string;
  icon: IconName;
  iconSize?: IconSize;
  isActive?: boolean;
  /** No tooltip while set (the label stays its accessible name): for a button whose panel is open under it. */
  hideTooltip?: boolean;
}

export function IconButton({ label, icon, iconSize, isActive, hideTooltip, className, ...rest }: IconButtonProps) {
  return (
    <button
      {...rest}
      type="button"
      aria-label={label}
      title={hideTooltip ? undefined : label}
      data-quorvel-action
      className={className ? `${styles.button} ${className}` : styles.button}
    >
      <Icon name={icon} size={iconSize} color={isActive ? "var(--main-color)" : undefined} />
    </button>
  );
}
