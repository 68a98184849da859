export * from "./wrappers";
export { ROWS_PULLED, isPullProgress, relayPulledRows, onRowsPulled } from "./pulledRows";
