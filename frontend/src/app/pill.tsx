// The recording pill's page: its view alone.
import "../styles/fonts";
import "../styles/base.css";
import "../styles/views.css";
import { PillPage } from "../recording/PillPage";
import { startPage } from "./startPage";

startPage("pill", <PillPage />);
