// Which meeting the detail view shows now: answers for another one, or after the view
// closed, are dropped by asking `mine(id)` first.
import { useCallback, useEffect, useRef } from "react";

export function useCurrentMeeting(meetingId: string): (id: string) => boolean {
  const current = useRef<string | null>(meetingId);
  useEffect(() => {
    current.current = meetingId;
    return () => {
      current.current = null;
    };
  }, [meetingId]);
  return useCallback((id: string) => current.current === id, []);
}
