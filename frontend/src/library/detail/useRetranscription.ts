// Transcribing a meeting's recording again, from the transcript tab.
import { useEffect, useState } from "react";
import { analytics } from "../../analytics";
import { Channel, invoke, type CaptureEvent } from "../../ipc";
import { errorText } from "../detailFormat";

export type Retranscription = {
  retranscribing: boolean;
  retranscribeError: string | null;
  retranscribe: () => void;
};

export function useRetranscription(
  meetingId: string,
  mine: (id: string) => boolean,
  reload: () => Promise<void>,
): Retranscription {
  const [retranscribing, setRetranscribing] = useState(false);
  const [retranscribeError, setRetranscribeError] = useState<string | null>(null);

  useEffect(() => setRetranscribeError(null), [meetingId]);

  const retranscribe = () => {
    if (retranscribing) return;
    setRetranscribing(true);
    setRetranscribeError(null);
    const onCapture = new Channel<CaptureEvent>((message) => {
      analytics.mapProgress(message);
      if (!mine(meetingId)) return;
      if (message.type === "TranscriptReady") {
        setRetranscribing(false);
        void reload();
      } else if (message.type === "TranscriptError") {
        setRetranscribeError(String(message.data?.message ?? ""));
        setRetranscribing(false);
      }
    });
    invoke("retranscribe_meeting", { meetingId, onCapture }).catch((e) => {
      if (!mine(meetingId)) return;
      setRetranscribeError(errorText(e));
      setRetranscribing(false);
    });
  };

  return { retranscribing, retranscribeError, retranscribe };
}
