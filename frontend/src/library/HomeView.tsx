// The home view: the start of a new meeting and the latest meetings by day.
export type HomeViewProps = { onNewMeeting: () => void; onSelect: (meetingId: string) => void };

export function HomeView(_props: HomeViewProps) {
  return <section data-view-frame="home" />;
}
