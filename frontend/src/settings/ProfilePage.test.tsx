import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SessionUser } from "../account/session";
import { ProfilePage } from "./ProfilePage";

const updater = { state: { status: "idle" as const }, available: true, currentVersion: "0.1.28", checkNow: () => {}, installAndRestart: () => {} };
afterEach(cleanup);

const mount = (user: SessionUser | null, signOutDisabled = false, onSignOut = () => {}) =>
  render(<ProfilePage user={user} updater={updater} onSignOut={onSignOut} signOutDisabled={signOutDisabled} />).container;

describe("the profile card", () => {
  it.each([
    ["name and e-mail", { user_id: "u", name: "ana lima", email: "ana@x.io" }, "ana lima", "ana@x.io", "A"],
    ["e-mail only", { user_id: "u", email: " bo@x.io " }, "bo@x.io", null, "B"],
    ["neither", { user_id: "u", name: "  " }, "Signed in", null, "?"],
    ["no user", null, "Signed in", null, "?"],
  ])("%s", (_, user, name, email, initial) => {
    const page = mount(user);
    expect(page.querySelector("[data-profile-name]")?.textContent).toBe(name);
    expect(page.querySelector("[data-profile-email]")?.textContent ?? null).toBe(email);
    expect(page.querySelector("[data-profile-initial]")?.textContent).toBe(initial);
  });

  it("a picture that fails to load gives way to the initial", () => {
    const page = mount({ user_id: "u", name: "Ana", picture_url: "https://example.com/a.png" } as SessionUser);
    const img = page.querySelector("[data-profile-picture]") as HTMLImageElement;
    expect(img.getAttribute("referrerpolicy")).toBe("no-referrer");
    fireEvent.error(img);
    expect(page.querySelector("[data-profile-initial]")?.textContent).toBe("A");
  });
});

describe("signing out", () => {
  it("hands the request to the shell, and is refused while the shell is busy", () => {
    const onSignOut = vi.fn();
    let page = mount({ user_id: "u" }, false, onSignOut);
    fireEvent.click(page.querySelector("[data-action=sign-out]")!);
    expect(onSignOut).toHaveBeenCalledTimes(1);
    cleanup();
    page = mount({ user_id: "u" }, true, onSignOut);
    const button = page.querySelector("[data-action=sign-out]") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(page.textContent).toContain("Finish the recording before signing out.");
  });
});
