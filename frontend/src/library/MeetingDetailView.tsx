// One meeting: title, folder, summary, notes and transcript.
export type MeetingDetailViewProps = {
  meetingId: string;
  onBack: () => void;
  autoGenerateSummary: boolean;
  onAutoSummaryConsumed: () => void;
};

export function MeetingDetailView(props: MeetingDetailViewProps) {
  return <section data-view-frame="meeting" data-meeting-id={props.meetingId} />;
}
