// The meeting-detected popup's page; its prompt comes with the call detector's view.
export function DetectPage() {
  return (
    <div data-page="detect">
      <h1>Orvane meeting detected</h1>
    </div>
  );
}
