// The main window's page. The signed-in application and the sign-in screen take its
// place as they are built.
export function MainPage() {
  return (
    <main data-page="main">
      <h1>Orvane</h1>
    </main>
  );
}
