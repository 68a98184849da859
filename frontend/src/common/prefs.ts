// The page's few preferences in local storage (shared by the three windows). A storage
// that fails to read or write counts as empty: the defaults apply and a choice lasts
// only in memory.
export function readPreference(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writePreference(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // kept in memory only
  }
}
