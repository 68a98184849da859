// The list of all meetings, or of one folder's meetings.
export type MeetingListViewProps = {
  folderId?: string | null;
  folderName?: string | null;
  onSelect: (meetingId: string) => void;
  onNewMeeting: () => void;
  refreshToken: number;
};

export function MeetingListView(props: MeetingListViewProps) {
  return <section data-view-frame={props.folderId ? "folder" : "meetings"} />;
}
