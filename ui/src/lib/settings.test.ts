import { beforeEach, describe, expect, it } from "vitest";
import { installFakeConfig, installFakeNative, settle, type FakeNative } from "../test/fakeNative";
import { offlineFetch, recordToasts } from "../test/records";
import { loadCatalogue } from "./i18n";
import { SettingsAPI, UPDATE_CHECK_CONTEXT, VERSION_UNAVAILABLE } from "./settings";
import { versionCheckUrl } from "./site";

let fake: FakeNative;
const shown = recordToasts();
// Never the network: every check meets this stand-in.
const network = offlineFetch();

/** The version service's answer: a status and a body written as JSON text. */
function answer(status: number, body: string) {
  network.mock.mockResolvedValue(new Response(body, { status, headers: { "Content-Type": "application/json" } }));
}

beforeEach(async () => {
  await loadCatalogue("en");
  fake = installFakeNative();
  fake.handle("plugin:app|version", () => "1.0.0");
});

const newer = (version: string) => `发现 Sonavel 新版本 ${version}，请前往 sonavel.app 下载。`;
const latest = "Sonavel 1.0.0 已是最新版本。";

describe("checkForUpdate", () => {
  it.each([
    { body: { version: "1.0.1" }, toast: newer("1.0.1") },
    { body: { tag_name: "v2.0.0" }, toast: newer("v2.0.0") },
    { body: { version: "", tag_name: " v1.2.0 " }, toast: newer(" v1.2.0 ") },
    { body: { version: "2.0.0+build.7" }, toast: newer("2.0.0+build.7") },
    { body: "1.0.0", toast: latest },
    { body: { version: "1.0.0-beta" }, toast: latest },
    { body: { version: "latest" }, toast: latest },
    { body: { version: "0.9.9" }, toast: latest },
    { body: { version: 2 }, toast: latest },
    { body: { version: `1.0.${"1".repeat(260)}` }, toast: latest },
    { body: {}, toast: latest },
  ])("answer $body gives one success toast", async ({ body, toast }) => {
    answer(200, JSON.stringify(body));
    await SettingsAPI.checkForUpdate();
    expect(network.mock).toHaveBeenCalledExactlyOnceWith(versionCheckUrl);
    expect(shown.map(({ title, type }) => ({ title, type }))).toEqual([{ title: toast, type: "success" }]);
    expect(fake.logs()).toEqual([]);
  });

  it.each([
    { what: "status 404", reply: () => answer(404, "{}"), ending: VERSION_UNAVAILABLE },
    { what: "a body of null", reply: () => answer(200, "null"), ending: "null" },
    { what: "a body that is not JSON", reply: () => answer(200, "<html>"), ending: "" },
    { what: "an unreachable service", reply: () => {}, ending: "no network in tests" },
  ])("$what: a warning and one danger toast with the context", async ({ reply, ending }) => {
    reply();
    await SettingsAPI.checkForUpdate();
    await settle();
    expect(shown).toHaveLength(1);
    expect(shown[0]!.type).toBe("danger");
    expect(shown[0]!.title.startsWith(`${UPDATE_CHECK_CONTEXT}: `)).toBe(true);
    expect(shown[0]!.title.endsWith(ending)).toBe(true);
    expect(fake.logs(4)).toEqual([shown[0]!.title]);
    expect(fake.logs(5)).toEqual([]);
  });

  it("reports an application version that is not a version as a failed check", async () => {
    fake.handle("plugin:app|version", () => "dev");
    answer(200, JSON.stringify({ version: "1.0.1" }));
    await SettingsAPI.checkForUpdate();
    await settle();
    expect(shown.map((toast) => toast.type)).toEqual(["danger"]);
    expect(fake.logs(4)).toHaveLength(1);
  });

  it("fails without asking the service when the application's version is unreadable", async () => {
    fake.handle("plugin:app|version", () => Promise.reject("no version"));
    await expect(SettingsAPI.checkForUpdate()).rejects.toBe("no version");
    expect(network.mock).not.toHaveBeenCalled();
    expect(shown).toEqual([]);
  });
});

describe("toggleAutoUpdateChecker", () => {
  it.each([true, false])("stores false whatever it is given (%s)", async (value) => {
    const config = installFakeConfig(fake, { auto_update_checker: true });
    await SettingsAPI.toggleAutoUpdateChecker(value);
    expect(config.current.auto_update_checker).toBe(false);
    expect(network.mock).not.toHaveBeenCalled();
  });
});
