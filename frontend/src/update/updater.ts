// The update controller the main shell owns: its state and the two things a user can ask.
export type UpdateState =
  | { status: "idle" | "checking" | "upToDate" | "checkError" }
  | { status: "downloading" | "ready" | "installing" | "installError"; version: string };

export type Updater = {
  state: UpdateState;
  currentVersion: string | null;
  checkNow: () => void;
  installAndRestart: () => void;
};

export function useUpdater(_recording: boolean): Updater {
  return { state: { status: "idle" }, currentVersion: null, checkNow: () => {}, installAndRestart: () => {} };
}
