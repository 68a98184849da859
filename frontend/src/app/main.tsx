// The main window's page. The small windows have entry files of their own (pill.tsx,
// detect.tsx); this one still shows them for an address that names them.
import "../styles/fonts";
import "../styles/base.css";
import "../styles/views.css";
import { reportFirstScreen } from "./firstScreen";
import { Page } from "./Page";
import { pageKind } from "./pageKind";
import { startPage } from "./startPage";

// Read once: the page kind does not change while the page lives.
const kind = pageKind(window.location.search);
startPage(kind, <Page kind={kind} />);
if (kind === "main") reportFirstScreen(document);
