// The user's picture, or a brand-coloured circle with the initial when there is none or
// it fails to load.
import { useState } from "react";
import type { SessionUser } from "./session";
import "./account.css";

const trimmed = (s: string | null | undefined) => (typeof s === "string" ? s.trim() : "");

export function displayName(user: SessionUser | null, signedIn: string): string {
  return trimmed(user?.name) || trimmed(user?.email) || signedIn.trim();
}

export function initialOf(user: SessionUser | null): string {
  const source = trimmed(user?.name) || trimmed(user?.email) || "?";
  return [...source][0].toUpperCase();
}

export function Avatar({ user, size }: { user: SessionUser | null; size: number }) {
  const [failed, setFailed] = useState(false);
  const picture = user?.picture_url;
  if (picture && !failed) {
    return (
      <img
        src={picture}
        alt=""
        width={size}
        height={size}
        referrerPolicy="no-referrer"
        onError={() => setFailed(true)}
        className="orv-avatar"
      />
    );
  }
  return (
    <span
      data-avatar-initial
      className="orv-avatar orv-avatar-initial"
      style={{ width: size, height: size, fontSize: Math.round(size * 0.42) }}
    >
      {initialOf(user)}
    </span>
  );
}
