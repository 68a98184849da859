// What the native side tells the main page's first document about its launch check
// (window.__ORVANE__.launch): the session get_session would answer, read from the stored
// session at start. Only the first check of the page may use it: a later one (after a
// sign-in) asks the command. `expired` when the stored token has run out: the page opens
// on the stored user and asks get_session (which refreshes) behind it. Absent when only
// the command can answer (a session file it could not read); a value of another shape
// counts as absent.
import type { SessionUser } from "../account/session";

export type LaunchFacts = { session: SessionUser | null; expired?: boolean };

function isSessionUser(v: unknown): v is SessionUser {
  if (typeof v !== "object" || v === null) return false;
  const u = v as Record<string, unknown>;
  const optionalText = (k: string) => u[k] === undefined || u[k] === null || typeof u[k] === "string";
  return typeof u.user_id === "string" && optionalText("email") && optionalText("name") && optionalText("picture_url");
}

// The facts, without using them up (the first render reads them).
export function peekLaunchFacts(): LaunchFacts | null {
  const launch = window.__ORVANE__?.launch;
  if (typeof launch !== "object" || launch === null || !("session" in launch)) return null;
  const { session, expired } = launch as { session: unknown; expired?: unknown };
  if (session === null) return { session: null };
  if (!isSessionUser(session)) return null;
  return expired === true ? { session, expired: true } : { session };
}

// The facts, used up: later calls give null.
export function takeLaunchFacts(): LaunchFacts | null {
  const facts = peekLaunchFacts();
  if (window.__ORVANE__) delete window.__ORVANE__.launch;
  return facts;
}
