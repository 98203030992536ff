// The page's start and its look in the real window: the window is shown by the
// page once its theme and accent colour are in place, the configured start view
// is reached, and the theme, the accent colour and the language change at run
// time from the interface settings. A screenshot of each theme is kept.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import { launch } from "./harness.js";
import { go, screenshot, until, visibleWindows, withConfig } from "./helpers/index.mjs";

const LIGHT_BACKGROUND = "hsl(0, 0%, 100%)";

let app;
let shownWith; // the document's colours at the moment the window was first seen

const cssVariable = (name) =>
  app.driver.executeScript("return document.documentElement.style.getPropertyValue(arguments[0]).trim();", name);

before(async () => {
  app = await launch({
    setup: withConfig('language = "en"', 'theme = "dark"', 'ui_accent_color = "#ff5500"', 'default_view = "Artists"'),
  });
  // Nobody but the page asks for the window here.
  await app.waitFor(() => visibleWindows().length > 0, 15000, "the window to appear");
  shownWith = {
    main: await cssVariable("--main-color"),
    background: await cssVariable("--background"),
  };
});

after(async () => {
  await app?.stop();
});

/** The select or input that the settings label `text` points at. */
function control(text) {
  return app.driver.executeScript(
    `const label = [...document.querySelectorAll("label")].find((l) => l.textContent.trim() === arguments[0]);
     return label ? document.getElementById(label.htmlFor) : null;`,
    text,
  );
}

async function choose(labelText, value) {
  const select = await app.waitFor(() => control(labelText), 10000, `the "${labelText}" setting`);
  await select.findElement(By.css(`option[value="${value}"]`)).click();
}

test("the window appears once init has applied the theme and the accent colour", async () => {
  assert.equal(shownWith.main, "#ff5500");
  assert.notEqual(shownWith.background, "", "the theme's variables were set before the window showed");
  assert.notEqual(shownWith.background, LIGHT_BACKGROUND, "the configured dark theme, not the light one");
  await app.waitFor(() => app.output().includes("UI is ready!"), 10000, "the page's ready log");
});

test("the configured start view is reached", async () => {
  await until(app, `location.hash.startsWith("#/artists")`, 10000, "the artists view");
  const active = await app.driver.executeScript(
    `return [...document.querySelectorAll('nav[aria-label="Main navigation"] a')]
       .filter((a) => a.getAttribute("aria-current") === "page" || a.hasAttribute("data-active"))
       .map((a) => a.getAttribute("aria-label"));`,
  );
  assert.deepEqual(active, ["Artists"]);
});

test("light and dark themes are applied from the settings", async () => {
  await go(app, "#/settings/ui");
  await choose("Theme", "light");
  await until(app, `document.documentElement.style.getPropertyValue("--background").trim() === ${JSON.stringify(LIGHT_BACKGROUND)}`, 10000, "the light theme");
  assert.equal((await app.invoke("plugin:window|theme", { label: "main" })).value, "light");
  assert.equal((await app.invoke("plugin:config|get_config", {})).value.theme, "light");
  const lightShot = await screenshot(app, "theme-light");

  await choose("Theme", "dark");
  await until(app, `document.documentElement.style.getPropertyValue("--background").trim() !== ${JSON.stringify(LIGHT_BACKGROUND)}`, 10000, "the dark theme");
  assert.equal((await app.invoke("plugin:config|get_config", {})).value.theme, "dark");
  assert.equal(await app.driver.executeScript("return getComputedStyle(document.documentElement).colorScheme;"), "dark");
  const darkShot = await screenshot(app, "theme-dark");
  console.log(`theme screenshots: ${lightShot} ${darkShot}`);
});

test("a new accent colour is applied at once and stored", async () => {
  await go(app, "#/settings/ui");
  const input = await app.waitFor(() => control("Accent color"), 10000, "the accent colour input");
  await app.driver.executeScript(
    `const input = arguments[0];
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "#22aa66");
     input.dispatchEvent(new Event("input", { bubbles: true }));`,
    input,
  );
  assert.equal(await cssVariable("--main-color"), "#22aa66");
  await app.waitFor(async () => (await app.invoke("plugin:config|get_config", {})).value.ui_accent_color === "#22aa66", 10000, "the stored accent colour");
});

test("the language changes at run time", async () => {
  await go(app, "#/settings/ui");
  await choose("Language", "fr");
  await app.waitFor(() => control("Thème"), 10000, "the settings in French");
  assert.equal((await app.invoke("plugin:config|get_config", {})).value.language, "fr");
  assert.match(await app.driver.findElement(By.css("main")).getText(), /Langue/);
});

const libraryLink = 'nav[aria-label] a[href$="/library"]';
test("labels outside the catalogue's components follow the language at once", async () => {
  await until(app, `document.querySelector('${libraryLink}').getAttribute("aria-label") === "Bibliothèque"`, 5000, "the French navigation");
  assert.equal(await app.driver.executeScript(`return document.querySelector('input[type="text"]').placeholder;`), "rechercher...");
});

test("switching back to English restores the English texts", async () => {
  await go(app, "#/settings/ui");
  await choose("Langue", "en");
  await app.waitFor(() => control("Theme"), 10000, "the settings in English");
  assert.equal((await app.invoke("plugin:config|get_config", {})).value.language, "en");
});
