// The recording view: sets a meeting up, records it with live levels, and follows its
// transcription until the meeting is handed to the detail view.
export type RecordingViewProps = {
  embedded: boolean;
  onRecordingChange: (recording: boolean) => void;
  onReturnToDashboard: () => void;
  onMeetingComplete: (meetingId: string) => void;
  autoStartToken: number;
  autoStartTitle: string | null;
  folderId: string | null;
};

export function RecordingView(_props: RecordingViewProps) {
  return <section data-view-frame="recording" />;
}
