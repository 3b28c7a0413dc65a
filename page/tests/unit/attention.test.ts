import { afterEach, describe, expect, it, vi } from "vitest";
import { trackAttention } from "../../src/attention";

describe("the recording pulse rests while nobody looks at the window", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    { focused: true, hidden: false, unattended: false },
    { focused: false, hidden: false, unattended: true },
    { focused: true, hidden: true, unattended: true },
  ])("focused $focused, hidden $hidden", ({ focused, hidden, unattended }) => {
    vi.spyOn(document, "hasFocus").mockReturnValue(!focused);
    vi.spyOn(document, "hidden", "get").mockReturnValue(!hidden);
    trackAttention();
    const hasFocus = vi.spyOn(document, "hasFocus").mockReturnValue(focused);
    vi.spyOn(document, "hidden", "get").mockReturnValue(hidden);
    window.dispatchEvent(new Event(focused ? "focus" : "blur"));
    document.dispatchEvent(new Event("visibilitychange"));
    expect(document.documentElement.classList.contains("is-unattended")).toBe(unattended);
    expect(hasFocus).toHaveBeenCalled();
  });
});
