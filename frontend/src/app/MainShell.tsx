// The signed-in application's frame: sidebar, content area, recording banner slot and
// search palette slot, with the navigation between views and the keyboard shortcuts.
import { Suspense, useCallback, useEffect, useRef, useState } from "react";
import { analytics } from "../analytics";
import { useI18n } from "../i18n/locale";
import { invoke, subscribe } from "../ipc";
import { readPreference, writePreference } from "../common/prefs";
import { isTyping, shortcutAction } from "./shortcuts";
import type { SessionUser } from "../account/session";
import { Sidebar, type View } from "./Sidebar";
import { SignOutDialog } from "../account/SignOutDialog";
import { HomeView } from "../library/HomeView";
import { MeetingListView } from "../library/MeetingListView";
import { keptList, type KeptList } from "../library/meetingList";
import { useFolderStore } from "../folders";
import { RecordingBanner } from "../recording/RecordingBanner";
import { useUpdater } from "../update/updater";
import { lazyView } from "./lazyView";
import { ViewScrollBox } from "./ViewScrollBox";
import { readSyncStatus, type SyncStatus } from "./syncStatus";
import { useDatabaseDamage } from "./databaseDamage";
import { DatabaseDamaged } from "./DatabaseDamaged";
import "./shell.css";

// The screens not shown at start are chunks of their own (the editor alone is a third of
// the code), fetched once the shell has been drawn.
const detailView = lazyView(() => import("../library/MeetingDetailView").then((m) => m.MeetingDetailView));
const recordingView = lazyView(() => import("../recording/RecordingView").then((m) => m.RecordingView));
const searchPalette = lazyView(() => import("../library/SearchPalette").then((m) => m.SearchPalette));
const preferencesPage = lazyView(() => import("../settings/PreferencesPage").then((m) => m.PreferencesPage));
const profilePage = lazyView(() => import("../settings/ProfilePage").then((m) => m.ProfilePage));
const laterViews = [detailView, recordingView, searchPalette, preferencesPage, profilePage];
const MeetingDetailView = detailView.View;
const RecordingView = recordingView.View;
const SearchPalette = searchPalette.View;
const PreferencesPage = preferencesPage.View;
const ProfilePage = profilePage.View;

export const SIDEBAR_KEY = "orvane.sidebar";

// The sign-out confirmation: the changes the backend refused for good (lost whatever
// happens), the unsent changes and the recordings not transcribed yet, or that they could
// not be counted.
function confirmText(t: ReturnType<typeof useI18n>["t"], work: SyncStatus | null): string {
  if (!work) return t("nav.signOutConfirmUnchecked");
  const refused =
    work.refused === 0
      ? ""
      : t(work.refused === 1 ? "nav.signOutRefusedOne" : "nav.signOutRefusedMany", {
          n: work.refused,
          reason: work.refusedError,
        }) + " ";
  if (work.pending === 0 && work.waitingRecordings === 0) return refused + t("nav.signOutAsk");
  const counted = (n: number, key: string) => (n === 0 ? null : t(`${key}${n === 1 ? "One" : "Many"}`, { n }));
  const changes = counted(work.pending, "nav.signOutChanges");
  const recordings = counted(work.waitingRecordings, "nav.signOutRecordings");
  const waiting = changes && recordings ? t("nav.signOutBoth", { first: changes, second: recordings }) : (changes ?? recordings);
  const one = work.pending + work.waitingRecordings === 1;
  return `${refused}${waiting}. ${t(one ? "nav.signOutRemovesOne" : "nav.signOutRemovesMany")}`;
}

// `user` is the signed-in user the launch check found.
export function MainShell({ user, onSignedOut }: { user: SessionUser; onSignedOut: () => void }) {
  const { t } = useI18n();
  const [view, setView] = useState<View>("home");
  const [openMeeting, setOpenMeeting] = useState<string | null>(null);
  const [selectedFolder, setSelectedFolder] = useState<string | null>(null);
  const [recording, setRecording] = useState(false);
  const [recordingViewOpen, setRecordingViewOpen] = useState(false);
  const [autoStart, setAutoStart] = useState<{ token: number; title: string | null }>({ token: 0, title: null });
  const [awaitingSummary, setAwaitingSummary] = useState<string | null>(null);
  const [refreshToken, setRefreshToken] = useState(0);
  const [collapsed, setCollapsed] = useState(() => readPreference(SIDEBAR_KEY) === "collapsed");
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [signOut, setSignOut] = useState<null | { confirm: SyncStatus | null } | { error: string }>(null);
  const busy = recording || recordingViewOpen;
  const shownView = openMeeting !== null ? `meeting:${openMeeting}` : view === "folder" ? `folder:${selectedFolder ?? ""}` : view;
  const recordingScreenShown = busy && (view === "home" || view === "folder") && openMeeting === null;
  // The meeting list's rows and place, kept while the list stays the chosen view (a
  // meeting opened from it and closed again); another view drops them.
  const listKey = view === "folder" ? `folder:${selectedFolder ?? ""}` : view;
  const kept = useRef<{ key: string; list: KeptList }>({ key: listKey, list: keptList() });
  if (kept.current.key !== listKey) kept.current = { key: listKey, list: keptList() };
  const listStart = openMeeting === null && (view === "meetings" || view === "folder") ? kept.current.list.place : 0;
  const folderStore = useFolderStore();
  const updater = useUpdater(recording);
  // A damaged database file: its notice takes the place of the sidebar and the library
  // views (a recording under way stays reachable), so no list reads as empty or synced
  // and nothing offers to sign out, which would write to the file.
  const damage = useDatabaseDamage();


  // After the first frame: the later screens' code, so that none waits when first opened.
  useEffect(() => {
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => {
        for (const v of laterViews) v.preload().catch((e) => console.error("preload", e));
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);

  const selectView = useCallback((v: View) => {
    setOpenMeeting(null);
    if (v !== "folder") setSelectedFolder(null);
    setView(v);
  }, []);

  const selectFolder = useCallback((id: string | null) => {
    setOpenMeeting(null);
    setSelectedFolder(id);
    setView(id ? "folder" : "meetings");
  }, []);

  // Events from the other windows.
  const busyRef = useRef(busy);
  busyRef.current = busy;
  useEffect(() => {
    const offAccept = subscribe("detect-accept", (payload) => {
      if (busyRef.current) return;
      const title = (payload as { title?: unknown } | null)?.title;
      setOpenMeeting(null);
      setView("home");
      setRecordingViewOpen(true);
      setAutoStart((a) => ({ token: a.token + 1, title: typeof title === "string" ? title : null }));
    });
    const offPill = subscribe("pill-open", () => {
      setOpenMeeting(null);
      setView("home");
    });
    return () => {
      offAccept();
      offPill();
    };
  }, []);

  // Keyboard shortcuts, on the window while the shell is shown.
  const state = { paletteOpen, meetingOpen: openMeeting !== null, recording, recordingViewOpen };
  const stateRef = useRef(state);
  stateRef.current = state;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = shortcutAction(
        {
          key: e.key,
          ctrlKey: e.ctrlKey,
          metaKey: e.metaKey,
          shiftKey: e.shiftKey,
          altKey: e.altKey,
          typing: isTyping(e.target),
        },
        stateRef.current,
      );
      if (!action) return;
      if (action !== "close-palette") e.preventDefault();
      switch (action) {
        case "toggle-palette":
          setPaletteOpen((o) => !o);
          break;
        case "close-palette":
          setPaletteOpen(false);
          break;
        case "toggle-sidebar":
          setCollapsed((c) => {
            writePreference(SIDEBAR_KEY, c ? "expanded" : "collapsed");
            return !c;
          });
          break;
        case "new-meeting":
          setOpenMeeting(null);
          setView((v) => (v === "folder" ? v : "home"));
          setRecordingViewOpen(true);
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // Signing out wipes this computer's data: never while a recording or its transcript is
  // under way, and only after a confirmation while changes are still unsent, the backend
  // refused changes for good, or recordings wait for their transcript (asked at the click;
  // the sidebar's count may be 4 s old). When that cannot be asked, the confirmation says so.
  const requestSignOut = async () => {
    if (busy) return;
    let work: SyncStatus | null = null;
    try {
      work = readSyncStatus(await invoke<unknown>("get_sync_status"));
    } catch (e) {
      console.error("get_sync_status failed:", e);
    }
    if (work && work.pending === 0 && work.waitingRecordings === 0 && work.refused === 0) void doSignOut();
    else setSignOut({ confirm: work });
  };
  const doSignOut = async () => {
    try {
      await invoke("sign_out");
    } catch (e) {
      console.error("sign_out failed:", e);
      setSignOut({ error: String(e) });
      return;
    }
    analytics.capture("signed_out");
    analytics.reset();
    setSignOut(null);
    onSignedOut();
  };

  return (
    <div
      data-shell="main"
      data-view={view}
      className="orv-shell"
    >
      {!damage && (
        <Sidebar
          view={view}
          onSelectView={selectView}
          user={user}
          isRecording={recording}
          signOutDisabled={busy}
          onSignOut={() => void requestSignOut()}
          collapsed={collapsed}
          selectedFolderId={selectedFolder}
          onSelectFolder={selectFolder}
          onMeetingDropped={(meetingId, folderId) => {
            folderStore.moveMeeting(meetingId, folderId).then(
              () => setRefreshToken((n) => n + 1),
              (e) => console.error("move meeting", e),
            );
          }}
          onFoldersChanged={() => void folderStore.refresh()}
          updater={updater}
        />
      )}
      <div className="orv-shell-content">
        {damage && <DatabaseDamaged damage={damage} />}
        {busy && (
          <div className={recordingScreenShown ? "orv-scroll-box" : "orv-scroll-box orv-scroll-box-kept"}>
            <Suspense fallback={null}>
              <RecordingView
                embedded
                onRecordingChange={setRecording}
                onReturnToDashboard={() => setRecordingViewOpen(false)}
                onMeetingComplete={(id) => {
                  setRecordingViewOpen(false);
                  setAwaitingSummary(id);
                  setOpenMeeting(id);
                }}
                autoStartToken={autoStart.token}
                autoStartTitle={autoStart.title}
                folderId={view === "folder" ? selectedFolder : null}
              />
            </Suspense>
          </div>
        )}
        {!recordingScreenShown && !damage && (
          <ViewScrollBox view={shownView} start={listStart}>
            <Suspense fallback={null}>
              {openMeeting !== null ? (
                <MeetingDetailView
                  key={openMeeting}
                  meetingId={openMeeting}
                  onBack={() => setOpenMeeting(null)}
                  autoGenerateSummary={openMeeting === awaitingSummary}
                  onAutoSummaryConsumed={() => setAwaitingSummary(null)}
                />
              ) : view === "home" ? (
                <HomeView onNewMeeting={() => setRecordingViewOpen(true)} onSelect={setOpenMeeting} />
              ) : view === "meetings" ? (
                <MeetingListView
                  onSelect={setOpenMeeting}
                  onNewMeeting={() => {
                    setView("home");
                    setRecordingViewOpen(true);
                  }}
                  refreshToken={refreshToken}
                  kept={kept.current.list}
                />
              ) : view === "folder" ? (
                <MeetingListView
                  key={selectedFolder ?? ""}
                  folderId={selectedFolder}
                  folderName={folderStore.folders.find((f) => f.id === selectedFolder)?.name ?? null}
                  onSelect={setOpenMeeting}
                  onNewMeeting={() => setRecordingViewOpen(true)}
                  refreshToken={refreshToken}
                  kept={kept.current.list}
                />
              ) : view === "settings-profile" ? (
                <ProfilePage user={user} updater={updater} onSignOut={() => void requestSignOut()} signOutDisabled={busy} />
              ) : (
                <PreferencesPage />
              )}
            </Suspense>
          </ViewScrollBox>
        )}
        {recording && !recordingScreenShown && (
          <RecordingBanner
            onBack={() => {
              setOpenMeeting(null);
              setView("home");
            }}
          />
        )}
      </div>
      {paletteOpen && !damage && (
        <Suspense fallback={null}>
          <SearchPalette
            onClose={() => setPaletteOpen(false)}
            onSelect={(id) => {
              setPaletteOpen(false);
              setOpenMeeting(id);
            }}
          />
        </Suspense>
      )}
      {signOut && (
        <SignOutDialog
          text={
            "confirm" in signOut ? confirmText(t, signOut.confirm) : t("nav.signOutFailed", { error: signOut.error })
          }
          confirmLabel={"confirm" in signOut ? t("nav.signOutAnyway") : null}
          cancelLabel={t("nav.signOutCancel")}
          onConfirm={() => void doSignOut()}
          onCancel={() => setSignOut(null)}
        />
      )}
    </div>
  );
}
