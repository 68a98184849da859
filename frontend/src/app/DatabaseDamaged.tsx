// Shown in place of the library while the database file is damaged: that it is damaged,
// where it is, that it is kept as it is, and the error the query met. No list is drawn
// from a file that cannot be read, so nothing reads as empty or synced.
import { useI18n } from "../i18n/locale";
import { ErrorDetail } from "../common/ErrorDetail";
import type { DatabaseDamage } from "./databaseDamage";
import "./shell.css";

export function DatabaseDamaged({ damage }: { damage: DatabaseDamage }) {
  const { t } = useI18n();
  return (
    <div data-database-damaged="" role="alert" className="orv-damaged">
      <h1 className="orv-damaged-title">{t("database.damagedTitle")}</h1>
      <p className="orv-damaged-line">{t("database.damagedWhere")}</p>
      <p data-database-path="" className="orv-damaged-path">
        {damage.path}
      </p>
      <p className="orv-damaged-line">{t("database.damagedKept")}</p>
      <ErrorDetail text={damage.error} />
    </div>
  );
}
