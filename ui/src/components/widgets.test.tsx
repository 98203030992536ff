import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { formatDuration } from "../lib/duration";
import { hasNoModifier, isPrimaryModifier, isSecondaryModifier } from "../lib/keyboard";
import { toasts } from "../lib/toasts";
import { installFakeNative, settle } from "../test/fakeNative";
import { Icon, type IconName } from "./Icon";
import { KeyBinding } from "./KeyBinding";
import { TOAST_LIMIT, Toasts } from "./Toasts";
import { Link } from "./widgets";

describe("formatDuration", () => {
  it.each([
    [null, "00:00"],
    [Number.NaN, "00:00"],
    [0, "00:00"],
    [59, "00:59"],
    [59.9, "00:59"],
    [3599, "59:59"],
    [3725, "01:02:05"],
    [360000, "100:00:00"],
  ])("%s gives %s", (seconds, text) => expect(formatDuration(seconds)).toBe(text));
});

describe("modifiers", () => {
  it.each([
    ["linux", { ctrlKey: true, metaKey: false, shiftKey: false }, true, false],
    ["linux", { ctrlKey: false, metaKey: true, shiftKey: false }, false, true],
    ["macos", { ctrlKey: true, metaKey: false, shiftKey: false }, false, true],
    ["macos", { ctrlKey: false, metaKey: true, shiftKey: false }, true, false],
  ])("on %s %j: primary %s, secondary %s", (platform, event, primary, secondary) => {
    window.__QUORVEL_PLATFORM = platform;
    expect(isPrimaryModifier(event)).toBe(primary);
    expect(isSecondaryModifier(event)).toBe(secondary);
    expect(hasNoModifier(event)).toBe(false);
  });
});

describe("KeyBinding", () => {
  it("ignores keys typed into text fields only when asked to", () => {
    const guarded = vi.fn();
    const open = vi.fn();
    render(
      <>
        <KeyBinding onKey={guarded} preventInputConflict />
        <KeyBinding onKey={open} />
        <input data-testid="input" />
        <textarea data-testid="area" />
        <select data-testid="select" />
      </>,
    );
    for (const id of ["input", "area", "select"]) fireEvent.keyDown(screen.getByTestId(id), { key: "a" });
    fireEvent.keyDown(document.body, { key: "a" });
    expect(guarded).toHaveBeenCalledTimes(1);
    expect(open).toHaveBeenCalledTimes(4);
  });

  it("fails on mount when its selector matches nothing", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<KeyBinding onKey={() => {}} target="#missing" />)).toThrow(
      'Selector "#missing" returned null (on keybinding mount)',
    );
  });
});

describe("Icon and Link", () => {
  it("draws at 16 px by default, and an unknown name as ? with a logged error", async () => {
    const fake = installFakeNative();
    const { container } = render(
      <>
        <Icon name="play" />
        <Icon name={"nope" as IconName} size={24} color="red" />
      </>,
    );
    const [svg, missing] = [container.querySelector("svg")!, container.querySelector("span")!];
    expect(svg.style.width).toBe("16px");
    expect(missing.textContent).toBe("?");
    expect(missing.style.width).toBe("24px");
    expect(missing.style.color).toBe("red");
    await settle();
    expect(fake.logs(5)).toEqual(['Icon "nope" not found.']);
  });

  it("a Link with only onClick is a plain button", () => {
    const onClick = vi.fn();
    render(<Link onClick={onClick}>go</Link>);
    const button = screen.getByRole("button", { name: "go" });
    expect(button.getAttribute("type")).toBe("button");
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalled();
  });
});

describe("Toasts", () => {
  it("shows the newest first, colours by type, and lets only the newest ten take input", async () => {
    render(<Toasts />);
    act(() => {
      toasts.add({ title: "first", type: "info" });
      toasts.add({ title: "second", type: "something else" });
      for (let i = 3; i <= 11; i++) toasts.add({ title: `toast ${i}`, type: "success" });
    });
    await screen.findByText("toast 11");
    const titles = [...document.querySelectorAll("ol > li")].map((item) => item.textContent);
    expect(titles).toHaveLength(11);
    expect(titles[0]).toContain("toast 11");
    expect(titles[10]).toContain("first");
    const oldest = screen.getByText("first").closest("li")!;
    expect(oldest.getAttribute("data-type")).toBe("info");
    expect(screen.getByText("second").closest("li")!.getAttribute("data-type")).toBe("info");
    expect(oldest.hasAttribute("inert")).toBe(true);
    expect(screen.getByText("second").closest("li")!.hasAttribute("inert")).toBe(false);
    expect(TOAST_LIMIT).toBe(10);
  });

  it("closes a toast after its time and drops toasts added while no view is mounted", async () => {
    vi.useFakeTimers();
    toasts.add({ title: "unseen" });
    render(<Toasts />);
    act(() => void toasts.add({ title: "short", timeout: 1000 }));
    expect(screen.getByText("short")).toBeTruthy();
    expect(screen.queryByText("unseen")).toBeNull();
    await act(async () => void vi.advanceTimersByTime(1500));
    expect(screen.queryByText("short")).toBeNull();
    vi.useRealTimers();
  });
});
