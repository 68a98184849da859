// Keeps a loader from applying an answer older than one it already applied: every
// request takes a number, and only an answer with a number above the last applied one
// is used. Dropping everything outstanding (`invalidate`) makes answers still on their
// way count as old.
export type Latest = {
  begin(): number;
  accept(ticket: number): boolean;
  invalidate(): void;
};

export function createLatest(): Latest {
  let issued = 0;
  let applied = 0;
  return {
    begin: () => ++issued,
    accept(ticket) {
      if (ticket <= applied) return false;
      applied = ticket;
      return true;
    },
    invalidate() {
      applied = ++issued;
    },
  };
}
