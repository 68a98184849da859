// The recording pill's page; its clock, levels and controls come with the recording view.
export function PillPage() {
  return (
    <div data-page="pill">
      <h1>Orvane recording pill</h1>
    </div>
  );
}
