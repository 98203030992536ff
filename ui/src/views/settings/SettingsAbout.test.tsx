import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { configQuery } from "../../lib/queries";
import { homepageUrl } from "../../lib/site";
import type { Config } from "../../lib/types";
import { installFakeConfig, installFakeNative, settle, type FakeNative } from "../../test/fakeNative";
import { offlineFetch, recordToasts } from "../../test/records";
import { renderPage } from "../../test/renderPage";

let fake: FakeNative;
let store: { current: Config };
const shown = recordToasts();
const network = offlineFetch();

beforeEach(() => {
  fake = installFakeNative();
  fake.handle("plugin:app|version", () => "1.2.3");
  fake.handle("plugin:app|shell_version", () => "0.9.1");
  fake.handle("plugin:config|get_storage_dir", () => "/home/me/.config/sonavel");
  store = installFakeConfig(fake, { language: "en", auto_update_checker: true });
});

async function openAbout() {
  const page = await renderPage("/settings/about");
  act(() => page.queryClient.setQueryData<Config>(configQuery.queryKey, structuredClone(store.current)));
  await screen.findByText("关于 Sonavel");
  return page;
}

const button = (name: string) => screen.getByRole("button", { name });

describe("About page", () => {
  it("shows the version, the shell's version and the translators of the six other languages", async () => {
    const { container } = await openAbout();
    expect(screen.getByText((_, element) => element?.tagName === "P" && element.textContent === "Sonavel 1.2.3 - sonavel.app - 更新日志")).toBeTruthy();
    expect(screen.getByText("Sonavel Shell 0.9.1")).toBeTruthy();
    const terms = [...container.querySelectorAll("dl dt")].map((term) => term.textContent);
    expect(terms).toEqual(["Español:", "Français:", "日本語:", "Русский:", "简体中文:", "繁體中文:"]);
    expect(container.querySelectorAll("dl dd")).toHaveLength(6);
    expect(network.mock).not.toHaveBeenCalled();
  });

  it("keeps the automatic check unticked, stores it off and checks nothing", async () => {
    await openAbout();
    const box = screen.getByRole("checkbox", { name: "自动检查更新（已禁用）" }) as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(box);
    await waitFor(() => expect(fake.callsOf("plugin:config|set_config")).toHaveLength(1));
    expect(store.current.auto_update_checker).toBe(false);
    await settle();
    expect(box.checked).toBe(false);
    expect(network.mock).not.toHaveBeenCalled();
  });

  it("opens the site and reveals the storage folder", async () => {
    await openAbout();
    fireEvent.click(button("Open storage directory"));
    fireEvent.click(screen.getAllByRole("button", { name: "sonavel.app" })[0]!);
    await waitFor(() => expect(fake.callsOf("plugin:opener|open_url")).toEqual([{ url: homepageUrl }]));
    expect(fake.callsOf("plugin:opener|reveal_item_in_dir")).toEqual([{ paths: ["/home/me/.config/sonavel"] }]);
  });

  it("checks for an update on request, then reads the page data again", async () => {
    await openAbout();
    network.mock.mockResolvedValue(new Response(JSON.stringify({ version: "1.3.0" })));
    const reads = fake.callsOf("plugin:app|version").length;
    fireEvent.click(button("检查更新"));
    await waitFor(() => expect(shown.map((toast) => toast.title)).toEqual(["发现 Sonavel 新版本 1.3.0，请前往 sonavel.app 下载。"]));
    expect(network.mock).toHaveBeenCalledOnce();
    // The check's own read, then the settings loader's after the refresh.
    await waitFor(() => expect(fake.callsOf("plugin:app|version").length).toBeGreaterThanOrEqual(reads + 2));
  });

  it("reports an unreadable application version without the update-check context", async () => {
    await openAbout();
    fake.handle("plugin:app|version", () => Promise.reject("version unavailable"));
    fireEvent.click(button("检查更新"));
    await waitFor(() => expect(shown).toHaveLength(1));
    expect(shown[0]).toMatchObject({ title: "version unavailable", type: "danger" });
    expect(fake.logs(5)).toEqual(["version unavailable"]);
    expect(network.mock).not.toHaveBeenCalled();
  });
});
