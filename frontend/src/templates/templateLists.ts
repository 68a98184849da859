// The two template lists one component reads: built-ins and the user's own. Both commands
// are asked together and both lists replaced only when both have answered; on a failure
// the lists keep what they held.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../ipc";
import { onRowsPulled } from "../api/pulledRows";
import type { BuiltinTemplate, NoteTemplate } from "./workingCopy";

export type TemplateLists = {
  builtins: BuiltinTemplate[];
  user: NoteTemplate[];
  loading: boolean;
  error: string | null;
};

export function useTemplateLists() {
  const [lists, setLists] = useState<TemplateLists>({ builtins: [], user: [], loading: true, error: null });
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Resolves with the lists as they then stand, so a caller can select from them.
  const reload = useCallback(async (): Promise<{ builtins: BuiltinTemplate[]; user: NoteTemplate[] } | null> => {
    setLists((l) => ({ ...l, loading: true }));
    try {
      const [builtins, user] = await Promise.all([
        invoke<BuiltinTemplate[]>("get_builtin_templates"),
        invoke<NoteTemplate[]>("list_templates"),
      ]);
      if (live.current) setLists({ builtins, user, loading: false, error: null });
      return { builtins, user };
    } catch (e) {
      if (live.current) setLists((l) => ({ ...l, loading: false, error: String(e) }));
      return null;
    }
  }, []);

  useEffect(() => {
    void reload();
    return onRowsPulled(() => void reload());
  }, [reload]);

  return { lists, reload };
}
