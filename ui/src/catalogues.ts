import type { Messages } from "@lingui/core";

// One module per language, compiled from translations/*.po and loaded on
// demand, registered under "../translations/" + code + ".po".
export const catalogueModules = import.meta.glob<{ messages: Messages }>("../translations/*.po");
