// The meeting-detected popup's page: its view alone.
import "../styles/fonts";
import "../styles/base.css";
import "../styles/views.css";
import { DetectPage } from "../recording/DetectPage";
import { startPage } from "./startPage";

startPage("detect", <DetectPage />);
