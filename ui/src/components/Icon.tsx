import type { CSSProperties, ReactNode } from "react";
import { logger } from "../lib/logger";
import styles from "./Icon.module.css";

// 24×24 drawings painted with the current text colour.
const icons = {
  musicalNotes: <path d="M9 18.5a3 3 0 1 1-2-2.83V5.5l12-2.5v12a3 3 0 1 1-2-2.83V6.4l-8 1.7Z" />,
  microphone: (
    <path d="M12 2a4 4 0 0 1 4 4v5a4 4 0 0 1-8 0V6a4 4 0 0 1 4-4Zm-6.5 9h2a4.5 4.5 0 0 0 9 0h2a6.5 6.5 0 0 1-5.5 6.42V20h3v2h-8v-2h3v-2.58A6.5 6.5 0 0 1 5.5 11Z" />
  ),
  playlist: <path d="M3 5h13v2H3Zm0 5h13v2H3Zm0 5h8v2H3Zm14-2.5v-5l5 3.5-5 3.5Z" />,
  settings: (
    <path d="m19.4 13 .1-1-.1-1 2.1-1.6-2-3.5-2.5 1a7.5 7.5 0 0 0-1.7-1L15 3h-4l-.4 2.6a7.5 7.5 0 0 0-1.7 1l-2.5-1-2 3.5L6.6 11l-.1 1 .1 1-2.1 1.6 2 3.5 2.5-1a7.5 7.5 0 0 0 1.7 1L11 21h4l.4-2.6a7.5 7.5 0 0 0 1.7-1l2.5 1 2-3.5ZM13 15.5a3.5 3.5 0 1 1 0-7 3.5 3.5 0 0 1 0 7Z" />
  ),
  play: <path d="M7 4v16l13-8Z" />,
  pause: <path d="M6 4h4v16H6Zm8 0h4v16h-4Z" />,
  skipBack: <path d="M5 4h2v16H5Zm3 8 11-8v16Z" />,
  skipForward: <path d="M17 4h2v16h-2Zm-1 8L5 20V4Z" />,
  shuffle: (
    <path d="M16 4l4 3-4 3V8h-1.6l-7 9H3v-2h3.4l7-9H16Zm0 10 4 3-4 3v-2h-2.6l-2.3-3 1.3-1.6 2 2.6H16ZM3 7h4.4l2.3 3-1.3 1.6-2-2.6H3Z" />
  ),
  repeat: <path d="M7 7h10V4l4 4-4 4V9H9v3H7Zm10 10H7v3l-4-4 4-4v3h8v-3h2Z" />,
  repeatOne: (
    <path d="M7 7h10V4l4 4-4 4V9H9v3H7Zm10 10H7v3l-4-4 4-4v3h8v-3h2Zm-6-7h2v5h-1.5v-3.3l-.9.5-.6-1.2Z" />
  ),
  volumeHigh: (
    <path d="M3 9h4l5-4v14l-5-4H3Zm11.5-1.6a6 6 0 0 1 0 9.2l-1.3-1.5a4 4 0 0 0 0-6.2Zm2.6-3a10 10 0 0 1 0 15.2l-1.3-1.5a8 8 0 0 0 0-12.2Z" />
  ),
  volumeMedium: <path d="M3 9h4l5-4v14l-5-4H3Zm11.5-1.6a6 6 0 0 1 0 9.2l-1.3-1.5a4 4 0 0 0 0-6.2Z" />,
  volumeLow: <path d="M3 9h4l5-4v14l-5-4H3Zm11.3 1a3 3 0 0 1 0 4l-1.3-1.2a1.2 1.2 0 0 0 0-1.6Z" />,
  volumeMute: <path d="M3 9h4l5-4v14l-5-4H3Zm12 .4 1.4-1.4 2.1 2.1 2.1-2.1L22 9.4l-2.1 2.1 2.1 2.1-1.4 1.4-2.1-2.1-2.1 2.1-1.4-1.4 2.1-2.1Z" />,
  volumeOff: <path d="M3 9h4l5-4v14l-5-4H3Z" />,
  list: <path d="M3 5h2v2H3Zm4 0h14v2H7Zm-4 6h2v2H3Zm4 0h14v2H7Zm-4 6h2v2H3Zm4 0h14v2H7Z" />,
  plus: <path d="M11 4h2v7h7v2h-7v7h-2v-7H4v-2h7Z" />,
  chevronUp: <path d="m12 7 8 8-1.4 1.4L12 9.8l-6.6 6.6L4 15Z" />,
  chevronDown: <path d="m12 17-8-8 1.4-1.4 6.6 6.6 6.6-6.6L20 9Z" />,
} satisfies Record<string, ReactNode>;

export type IconName = keyof typeof icons;
export type IconSize = 12 | 16 | 20 | 24 | 28 | 36;

interface IconProps {
  name: IconName;
  size?: IconSize;
  color?: string;
  style?: CSSProperties;
}

export function Icon({ name, size = 16, color, style }: IconProps) {
  const drawing: ReactNode | undefined = (icons as Record<string, ReactNode>)[name];
  const inline: CSSProperties = { width: size, ...(color ? { color } : {}), ...style };
  if (drawing === undefined) {
    logger.error(`Icon "${name}" not found.`);
    return (
      <span className={styles.icon} style={inline}>
        ?
      </span>
    );
  }
  return (
    <svg className={styles.icon} style={inline} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {drawing}
    </svg>
  );
}
