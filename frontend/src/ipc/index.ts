export { post, type BridgeRequest, type BridgeReply } from "./bridge";
export { Channel, type ChannelHandler, type ChannelRef } from "./channel";
export { invoke } from "./invoke";
export { listen, subscribe, emitTo, type EventEnvelope, type EventHandler, type UnlistenFn } from "./events";
export {
  currentWindow,
  hideWindow,
  showWindow,
  startDragging,
  appVersion,
  openUrl,
  restart,
  installDragRegions,
  DRAG_REGION_ATTRIBUTE,
  type OwnWindow,
} from "./window";
export type { CaptureEvent } from "./captureEvent";
