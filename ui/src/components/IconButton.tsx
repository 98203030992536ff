import type { ButtonHTMLAttributes } from "react";
import { Icon, type IconName, type IconSize } from "./Icon";
import styles from "./IconButton.module.css";

interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> {
  label: string;
  icon: IconName;
  iconSize?: IconSize;
  isActive?: boolean;
}

export function IconButton({ label, icon, iconSize, isActive, className, ...rest }: IconButtonProps) {
  return (
    <button
      {...rest}
      type="button"
      aria-label={label}
      title={label}
      data-quorvel-action
      className={className ? `${styles.button} ${className}` : styles.button}
    >
      <Icon name={icon} size={iconSize} color={isActive ? "var(--main-color)" : undefined} />
    </button>
  );
}
