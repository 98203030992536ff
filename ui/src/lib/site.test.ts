import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { homepageLabel, homepageUrl, versionCheckUrl } from "./site";

// The native build admits the site's origin as a connection target of the
// page; the update check reaches it only if both sides name the same site.
describe("site", () => {
  it("is the site the native build names, and the version service lies on it", () => {
    const cmake = readFileSync(join(process.cwd(), "..", "CMakeLists.txt"), "utf8");
    const setting = (name: string) => new RegExp(`set\\(${name} "([^"]*)"`).exec(cmake)?.[1];
    expect(setting("SONAVEL_HOMEPAGE_URL")).toBe(homepageUrl);
    expect(setting("SONAVEL_HOMEPAGE_LABEL")).toBe(homepageLabel);
    expect(versionCheckUrl).toBe(`${homepageUrl}/api/version`);
  });
});
