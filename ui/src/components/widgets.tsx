// Generic building blocks shared by the layout and the views.
import type { ButtonHTMLAttributes, CSSProperties, MouseEventHandler, ReactNode } from "react";
import { Link as RouterLink, type LinkProps as RouterLinkProps } from "@tanstack/react-router";
import { invoke } from "../lib/native";
import { logAndNotify } from "../lib/notify";
import styles from "./widgets.module.css";

function cx(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(" ");
}

interface ViewProps {
  layout?: "full-width" | "centered";
  sideNav?: ReactNode;
  hasPadding?: boolean;
  xstyle?: CSSProperties;
  children?: ReactNode;
}

/** The frame of a page. */
export function View({ layout = "full-width", sideNav, hasPadding, xstyle, children }: ViewProps) {
  const content =
    layout === "centered" ? <div className={styles.centeredContent}>{children}</div> : children;
  if (sideNav) {
    return (
      <div className={cx(styles.view, styles.withSideNav)}>
        {sideNav}
        <div
          className={cx(styles.sideNavContent, layout === "centered" && styles.centered, hasPadding && styles.padded)}
          style={xstyle}
        >
          {content}
        </div>
      </div>
    );
  }
  return (
    <div className={cx(styles.view, layout === "centered" && styles.centered, hasPadding && styles.padded)} style={xstyle}>
      {content}
    </div>
  );
}

interface FlexboxProps {
  direction?: "horizontal" | "vertical";
  gap?: 0 | 4 | 8 | 16;
  align?: "center" | "baseline";
  xstyle?: CSSProperties;
  children?: ReactNode;
}

export function Flexbox({ direction = "horizontal", gap = 0, align, xstyle, children }: FlexboxProps) {
  return (
    <div
      className={cx(
        styles.flexbox,
        direction === "vertical" && styles.vertical,
        gap === 4 && styles.gap4,
        gap === 8 && styles.gap8,
        gap === 16 && styles.gap16,
        align === "center" && styles.alignCenter,
        align === "baseline" && styles.alignBaseline,
      )}
      style={xstyle}
    >
      {children}
    </div>
  );
}

interface LinkProps {
  linkOptions?: RouterLinkProps;
  onClick?: MouseEventHandler<HTMLButtonElement>;
  type?: "bold" | "normal";
  inheritColor?: boolean;
  children?: ReactNode;
}

/** A router link, or a button that looks like a link. */
export function Link({ linkOptions, onClick, type = "bold", inheritColor, children }: LinkProps) {
  const className = cx(styles.link, type === "normal" && styles.linkNormal, inheritColor && styles.linkInherit);
  if (linkOptions) {
    return (
      <RouterLink {...linkOptions} className={className} draggable={false}>
        {children}
      </RouterLink>
    );
  }
  return (
    <button type="button" className={className} onClick={onClick}>
      {children}
    </button>
  );
}

interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> {
  relevancy?: "default" | "danger";
  bSize?: "default" | "small";
  block?: boolean;
  /** "submit" makes it the submit button of its form. */
  type?: "button" | "submit";
}

export function Button({ relevancy = "default", bSize = "default", block, className, type = "button", ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      className={cx(
        styles.button,
        relevancy === "danger" && styles.danger,
        bSize === "small" && styles.small,
        block && styles.block,
        className,
      )}
    />
  );
}

export type ExternalLinkType = "url" | "filedir";

/** Opens an address with the desktop's handler, or shows a path in the file manager. */
export function useExternalLink(href: string, type: ExternalLinkType = "url"): () => Promise<void> {
  return async () => {
    try {
      if (type === "url") await invoke("plugin:opener|open_url", { url: href });
      else await invoke("plugin:opener|reveal_item_in_dir", { paths: [href] });
    } catch (error) {
      logAndNotify(error);
    }
  };
}

interface ExternalLinkProps {
  href: string;
  type?: ExternalLinkType;
  children?: ReactNode;
}

export function ExternalLink({ href, type = "url", children }: ExternalLinkProps) {
  const open = useExternalLink(href, type);
  return (
    <button type="button" className={styles.link} onClick={() => void open()}>
      {children}
    </button>
  );
}

export function Notice({ children }: { children?: ReactNode }) {
  return (
    <div role="status" className={styles.notice}>
      {children}
    </div>
  );
}

export function NoticeDetail({ children }: { children?: ReactNode }) {
  return <div className={styles.noticeDetail}>{children}</div>;
}
