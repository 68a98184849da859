import { Suspense } from "react";
import type { PageKind } from "./pageKind";
import { lazyView } from "./shell/lazyView";
import { MainPage } from "./shell/MainPage";

// The main page is in the first chunk and draws as soon as it has run; the two small
// windows, which load after it, fetch only their own page's code.
const pill = lazyView(() => import("./recording/PillPage").then((m) => m.PillPage));
const detect = lazyView(() => import("./recording/DetectPage").then((m) => m.DetectPage));

export function Page({ kind }: { kind: PageKind }) {
  switch (kind) {
    case "pill":
      return (
        <Suspense fallback={null}>
          <pill.View />
        </Suspense>
      );
    case "detect":
      return (
        <Suspense fallback={null}>
          <detect.View />
        </Suspense>
      );
    default:
      return <MainPage />;
  }
}
