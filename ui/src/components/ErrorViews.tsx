import { useLocation, type ErrorComponentProps } from "@tanstack/react-router";
import { useTranslate } from "../lib/i18n";
import { logger } from "../lib/logger";
import { homepageUrl } from "../lib/site";
import { Message } from "./Message";
import { ExternalLink, Link, Notice, NoticeDetail } from "./widgets";

function reloadApp() {
  window.location.href = "/";
}

function RecoveryHint() {
  return (
    <NoticeDetail>
      <Message id="BS0pBc" components={{ 0: <Link onClick={reloadApp} /> }} />
      <br />
      <Message id="wUTsms" components={{ 0: <ExternalLink href={homepageUrl} type="url" /> }} />
    </NoticeDetail>
  );
}

export function describeError(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return "Unknown error";
}

/** Replaces the whole layout when a route's loading or view fails. */
export function RootErrorView({ error }: Pick<ErrorComponentProps, "error"> | { error: unknown }) {
  const message = describeError(error);
  logger.error(message);
  return (
    <Notice>
      <p>
        <span role="img" aria-label="boom">
          💥
        </span>{" "}
        <Message id="i4whxP" values={{ errorMessage: message }} />
      </p>
      <RecoveryHint />
    </Notice>
  );
}

/** Shown in the main area for an address that matches no route. */
export function NotFoundView() {
  const translate = useTranslate();
  const pathname = useLocation({ select: (location) => location.pathname });
  return (
    <Notice>
      <p>
        <span role="img" aria-label={translate("7uFbd0")}>
          🤔
        </span>{" "}
        <Message id="4an30p" values={{ 0: pathname }} />
      </p>
      <RecoveryHint />
    </Notice>
  );
}

/** Passes a route's failure on to the root's error view, which replaces the whole layout. */
export function PassErrorToRoot({ error }: { error: unknown }): never {
  throw error;
}
