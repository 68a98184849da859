import { Suspense } from "react";
import type { PageKind } from "./pageKind";
import { lazyView } from "./shell/lazyView";

// Each page is a chunk of its own: a window loads only the code of the page it shows.
const pages = {
  pill: lazyView(() => import("./recording/PillPage").then((m) => m.PillPage)),
  detect: lazyView(() => import("./recording/DetectPage").then((m) => m.DetectPage)),
  main: lazyView(() => import("./shell/MainPage").then((m) => m.MainPage)),
};

export function Page({ kind }: { kind: PageKind }) {
  const { View } = pages[kind];
  return (
    <Suspense fallback={null}>
      <View />
    </Suspense>
  );
}
