import { Fragment, cloneElement, type ReactElement, type ReactNode } from "react";
import { useLingui } from "@lingui/react";
import type { MessageValues } from "../lib/i18n";

// Tags are numbered: <0>…</0> around text, or a self-closing <0/>.
const TAG = /<(\d+)>([\s\S]*?)<\/\1>|<(\d+)\/>/;
// Argument values are put in as markers and only replaced after the tags are
// split, so that a value which happens to contain "<0>" stays plain text.
const MARKER = /\uE000(\d+)\uE001/g;

function restoreValues(text: string, values: string[]): string {
  return text.replace(MARKER, (_, index: string) => values[Number(index)] ?? "");
}

export function placeComponents(
  text: string,
  components: Record<number, ReactElement>,
  values: string[] = [],
): ReactNode[] {
  const out: ReactNode[] = [];
  let rest = text;
  let key = 0;
  for (let match = TAG.exec(rest); match; match = TAG.exec(rest)) {
    if (match.index > 0) out.push(restoreValues(rest.slice(0, match.index), values));
    const index = Number(match[1] ?? match[3]);
    const inner = match[2] === undefined ? [] : placeComponents(match[2], components, values);
    const component = components[index];
    if (component) {
      out.push(
        cloneElement(component, { key: key++ }, ...(match[2] === undefined ? [] : inner)),
      );
    } else {
      out.push(<Fragment key={key++}>{inner}</Fragment>);
    }
    rest = rest.slice(match.index + match[0].length);
  }
  if (rest) out.push(restoreValues(rest, values));
  return out;
}

interface MessageProps {
  id: string;
  values?: MessageValues;
  components?: Record<number, ReactElement>;
}

/** A message of the active catalogue, shown as page content. */
export function Message({ id, values, components = {} }: MessageProps) {
  const { i18n } = useLingui();
  const strings: string[] = [];
  const marked: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(values ?? {})) {
    if (typeof value === "string") {
      marked[name] = `\uE000${strings.length}\uE001`;
      strings.push(value);
    } else {
      marked[name] = value;
    }
  }
  const text = i18n._(id, marked);
  return <>{placeComponents(text, components, strings)}</>;
}
