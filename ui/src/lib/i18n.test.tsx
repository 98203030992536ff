import { describe, expect, it } from "vitest";
import { render, screen } from "@testing-library/react";
import { I18nProvider } from "@lingui/react";
import type { Messages } from "@lingui/core";
import { catalogueModules } from "../catalogues";
import { Message } from "../components/Message";
import { i18n, loadCatalogue, loadStartupCatalogue, translate } from "./i18n";
import { allLanguages } from "./languages";
import { installFakeNative, settle } from "../test/fakeNative";

type Part = string | [string] | [string, string, Record<string, Part[]>];

// What a message must keep in every language: its arguments (plural or
// plain) and its numbered tags.
function shape(message: unknown): string[] {
  const found = new Set<string>();
  const walk = (parts: unknown) => {
    for (const part of (Array.isArray(parts) ? parts : [parts]) as Part[]) {
      if (typeof part === "string") {
        for (const tag of part.matchAll(/<\/?(\d+)\/?>/g)) found.add(`tag ${tag[0]}`);
      } else if (part.length === 1) {
        found.add(`arg ${part[0]}`);
      } else {
        found.add(`${part[1]} ${part[0]}`);
        for (const branch of Object.values(part[2] as Record<string, Part[]>)) walk(branch);
      }
    }
  };
  walk(message);
  return [...found].sort();
}

async function catalogue(code: string): Promise<Messages> {
  return (await catalogueModules[`../translations/${code}.po`]!()).messages;
}

describe("catalogues", () => {
  it("register all seven languages", () => {
    expect(Object.keys(catalogueModules).sort()).toEqual(
      allLanguages.map((language) => `../translations/${language.code}.po`).sort(),
    );
  });

  it.each(allLanguages.map((language) => language.code))("%s has every id with the English arguments and tags", async (code) => {
    const english = await catalogue("en");
    const messages = await catalogue(code);
    expect(Object.keys(english)).toHaveLength(154);
    expect(Object.keys(messages).sort()).toEqual(Object.keys(english).sort());
    for (const id of Object.keys(english)) {
      expect([id, shape(messages[id])]).toEqual([id, shape(english[id])]);
      expect(JSON.stringify(messages[id])).not.toContain("\uFFFD");
      expect(messages[id]).not.toEqual("");
    }
  });

  it.each([
    ["en", "ya5FP6", [[0, "0 tracks"], [1, "1 track"], [1234, "1,234 tracks"]]],
    ["fr", "ya5FP6", [[0, "0 morceau"], [1, "1 morceau"], [2, "2 morceaux"]]],
    ["ru", "ya5FP6", [[0, "0 треков"], [1, "1 трек"], [21, "21 трек"], [3, "3 трека"], [22, "22 трека"], [5, "5 треков"], [11, "11 треков"], [20, "20 треков"]]],
    ["ru", "GEVatD", [[1, "Выбран 1 трек"], [2, "Выбраны 2 трека"], [7, "Выбрано 7 треков"]]],
    ["ja", "ya5FP6", [[1, "1 曲"], [3, "3 曲"]]],
    ["zh-CN", "ya5FP6", [[1, "1 首音轨"], [3, "3 首音轨"]]],
    ["zh-TW", "ya5FP6", [[1, "1 首曲目"], [3, "3 首曲目"]]],
  ] as const)("%s plural %s follows the language's rules", async (code, id, cases) => {
    await loadCatalogue(code);
    for (const [value, text] of cases) {
      const argument = id === "GEVatD" ? "selectedCount" : "0";
      expect(translate(id, { [argument]: value })).toBe(text);
    }
  });

  it("inserts plain arguments unformatted and shows a missing id as itself", async () => {
    await loadCatalogue("en");
    expect(translate("1tmJIu", { 0: 1234 })).toBe("1234 track(s) were added to the library.");
    expect(translate("nosuch")).toBe("nosuch");
  });

  it("keeps Chinese texts and English-only texts where every catalogue shares them", async () => {
    for (const code of ["en", "fr", "zh-TW"]) {
      await loadCatalogue(code);
      expect(translate("VPEd7H", { currentVersion: "1.0.0" })).toBe("Sonavel 1.0.0 已是最新版本。");
    }
    await loadCatalogue("es");
    expect(translate("udPwLB")).toBe("Header");
    await loadCatalogue("fr");
    expect(translate("udPwLB")).toBe("En-tête");
    expect(translate("ELUPpd")).toBe("Compilations");
  });

  it("refuses an unknown language, and start-up falls back to English and logs it", async () => {
    const fake = installFakeNative();
    await loadCatalogue("fr");
    await expect(loadCatalogue("xx")).rejects.toThrow('No catalogue for language "xx"');
    expect(i18n.locale).toBe("fr");
    await loadStartupCatalogue("xx");
    expect(i18n.locale).toBe("en");
    await settle();
    expect(fake.logs(4)).toEqual([expect.stringContaining('Could not load language "xx"')]);
  });
});

describe("Message", () => {
  it("places components, shows an unregistered tag's text plainly, and switches language live", async () => {
    await loadCatalogue("en");
    render(
      <I18nProvider i18n={i18n}>
        <p data-testid="hint">
          <Message id="BS0pBc" components={{ 0: <button type="button" /> }} />
        </p>
        <p data-testid="plain">
          <Message id="wUTsms" />
        </p>
      </I18nProvider>,
    );
    expect(screen.getByRole("button").textContent).toBe("reloading the app");
    expect(screen.getByTestId("hint").textContent).toBe("Try reloading the app,");
    expect(screen.getByTestId("plain").textContent).toBe("or if it happens again, please report an issue.");
    await loadCatalogue("fr");
    expect(await screen.findByText("recharger l'application")).toBeTruthy();
    await loadCatalogue("en");
    expect(await screen.findByText("reloading the app")).toBeTruthy();
  });

  it("keeps tag-like text inside an argument as text", async () => {
    await loadCatalogue("en");
    render(
      <I18nProvider i18n={i18n}>
        <p data-testid="error">
          <Message id="i4whxP" values={{ errorMessage: "<0>bad</0>" }} components={{ 0: <b /> }} />
        </p>
      </I18nProvider>,
    );
    expect(screen.getByTestId("error").textContent).toBe("Something wrong happened: <0>bad</0>");
    expect(screen.getByTestId("error").querySelector("b")).toBeNull();
  });
});
