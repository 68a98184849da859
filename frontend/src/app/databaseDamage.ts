// Whether a query found the database file damaged: asked once when the shell is drawn
// (start-up may have met it before the page listened) and told by "database-damaged"
// the moment a query first meets it. Once damaged, it stays so for the run.
import { useEffect, useState } from "react";
import { invoke, subscribe } from "../ipc";

export type DatabaseDamage = {
  path: string; // the database file
  error: string; // the failed query's error text
};

export function readDatabaseDamage(answer: unknown): DatabaseDamage | null {
  const damage = (typeof answer === "object" && answer !== null ? answer : null) as Record<string, unknown> | null;
  if (!damage || typeof damage.path !== "string") return null;
  return { path: damage.path, error: typeof damage.error === "string" ? damage.error : "" };
}

export function useDatabaseDamage(): DatabaseDamage | null {
  const [damage, setDamage] = useState<DatabaseDamage | null>(null);
  useEffect(() => {
    let live = true;
    const take = (answer: unknown) => {
      const found = readDatabaseDamage(answer);
      if (live && found) setDamage((known) => known ?? found);
    };
    const off = subscribe("database-damaged", (e) => take(e.payload));
    invoke<unknown>("get_database_damage").then(take, (e) => console.error("get_database_damage failed:", e));
    return () => {
      live = false;
      off();
    };
  }, []);
  return damage;
}
