// The cover box draws its picture down once it comes near the screen.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { I18nProvider } from "@lingui/react";
import { i18n, loadCatalogue } from "../lib/i18n";
import { forgetCoverCopies } from "../lib/scaledPicture";
import { settle } from "../test/fakeNative";
import { installFakePictures, type FakePictures } from "../test/fakePictures";
import { CoverImage } from "./Cover";

const A = "data:image/png;base64,QQ==";

let pictures: FakePictures;
// What the page's one IntersectionObserver stand-in was told to watch, and how to tell it what it sees.
let seen: ((entries: { isIntersecting: boolean }[]) => void) | null;

beforeEach(async () => {
  await loadCatalogue("en");
  pictures = installFakePictures();
  forgetCoverCopies();
  seen = null;
  vi.stubGlobal(
    "IntersectionObserver",
    class {
      constructor(callback: (entries: { isIntersecting: boolean }[]) => void) {
        seen = callback;
      }
      observe() {}
      disconnect() {}
    },
  );
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const shown = () => pictures.shownOn(screen.queryByRole("img", { name: "Album cover" }))?.source ?? null;

it("a cover out of sight is not decoded until it comes near; out of sight again, it stays drawn", async () => {
  render(
    <I18nProvider i18n={i18n}>
      <CoverImage cover={A} iconSize={36} />
    </I18nProvider>,
  );
  await act(() => settle());
  expect([pictures.decoded, shown()]).toEqual([[], null]);
  await act(async () => seen!([{ isIntersecting: true }]));
  await act(() => settle());
  expect([pictures.decoded, shown()]).toEqual([[A], A]);
  await act(async () => seen!([{ isIntersecting: false }]));
  await act(async () => seen!([{ isIntersecting: true }]));
  await act(() => settle());
  expect([pictures.decoded, shown()]).toEqual([[A], A]);
});

it("a cover that could not be drawn down once is drawn when it can be, and no longer shown as it is", async () => {
  let brokenNow = true;
  pictures = installFakePictures({ broken: () => brokenNow });
  const { container } = render(
    <I18nProvider i18n={i18n}>
      <CoverImage cover={A} iconSize={36} />
    </I18nProvider>,
  );
  await act(async () => seen!([{ isIntersecting: true }]));
  await act(() => settle());
  expect([shown(), container.querySelector("img")?.getAttribute("src")]).toEqual([null, A]);
  brokenNow = false;
  await act(async () => seen!([{ isIntersecting: false }]));
  await act(async () => seen!([{ isIntersecting: true }]));
  await act(() => settle());
  expect([shown(), container.querySelector("img")]).toEqual([A, null]);
});
