// The e-mail sign-in as the sign-in screen takes it, to its end: the form filled in and
// sent, and the answer settled.
import { act, fireEvent, screen } from "@testing-library/react";
import { settle } from "./fakeBridge";

export async function signInWithEmail(email: string) {
  fireEvent.click(screen.getByText("Sign in with Email"));
  fireEvent.change(screen.getByPlaceholderText("you@example.com"), { target: { value: email } });
  fireEvent.change(screen.getByPlaceholderText("Password"), { target: { value: "pw" } });
  fireEvent.submit(screen.getByPlaceholderText("Password").closest("form")!);
  await act(settle);
  await act(settle);
}
