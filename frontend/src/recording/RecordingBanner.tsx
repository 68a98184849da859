// The bar at the bottom of the content column while a meeting records and the user is
// elsewhere in the application; its button brings the recording screen back.
export function RecordingBanner(_props: { onBack: () => void }) {
  return <div data-recording-banner="" />;
}
