import type { PageKind } from "./pageKind";
import { DetectPage } from "../recording/DetectPage";
import { PillPage } from "../recording/PillPage";
import { MainPage } from "./MainPage";

export function Page({ kind }: { kind: PageKind }) {
  switch (kind) {
    case "pill":
      return <PillPage />;
    case "detect":
      return <DetectPage />;
    default:
      return <MainPage />;
  }
}
