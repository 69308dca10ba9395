// The journal of a day's classified moments, newest first.
import { useTranslation } from "react-i18next";
import { formatTime } from "../lib/format";
import type { JournalEntry } from "../lib/useResource";
import { Icon } from "../ui/Icon";
import { tooltipProps } from "../ui/Tooltip";
import "./JournalFeed.css";

export interface JournalFeedProps {
  entries: JournalEntry[];
  /** Called with a clicked entry; without it a click does nothing. */
  onOpen?: (entry: JournalEntry) => void;
}

/** Below this confidence a classified entry is marked unsure. */
const UNSURE_BELOW = 0.5;

/** Two decimals with a comma as separator, in every language. */
export const confidenceText = (c: number) => c.toFixed(2).replace(".", ",");

export function JournalFeed({ entries, onOpen }: JournalFeedProps) {
  const { t } = useTranslation();
  if (entries.length === 0) {
    return (
      <div className="empty">
        <Icon name="lanes" size={20} />
        <div className="empty-title">{t("journal.empty.title")}</div>
        <div className="hint">{t("journal.empty.hint")}</div>
      </div>
    );
  }
  return (
    <ul className="journal">
      {entries.map((e) => {
        const secret = e.category === "private";
        const main = secret ? (
          <span className="dim">{t("private.text")}</span>
        ) : e.activity ? (
          e.activity
        ) : (
          <span className="dim">{t("journal.entry.noActivity")}</span>
        );
        const second = secret || !e.title ? e.app : `${e.app} \u00b7 ${e.title}`;
        const unsure = !secret && e.activity !== "" && e.confidence < UNSURE_BELOW;
        const cells = (
          <>
            <span className="journal-time mono">{formatTime(e.time)}</span>
            <span className="journal-icon">
              <Icon name={e.icon} />
            </span>
            <span className="journal-text">
              <span className="journal-main" title={secret || !e.activity ? undefined : e.activity}>
                {main}
              </span>
              <span className="journal-second">{second}</span>
            </span>
            <span className="journal-tags">
              {unsure ? (
                <span
                  className="chip chip-unsure"
                  {...tooltipProps({ value: t("chip.unsure.confidenceTitle", { value: confidenceText(e.confidence) }) })}
                >
                  <Icon name="alert" size={14} />
                  <span className="chip-label">{t("chip.unsure.label")}</span>
                </span>
              ) : null}
              <span className="chip chip-category" {...tooltipProps({ value: t(`category.${e.category}`) })}>
                <span className={secret ? "dot fam-private" : "dot"} style={secret ? undefined : { background: `var(--cat-${e.category})` }} />
                <span className="chip-label">{t(`category.${e.category}`)}</span>
              </span>
              {!secret && e.task ? <span className="chip mono">{e.task}</span> : null}
            </span>
          </>
        );
        // A row is a button only where a screen opens entries; otherwise it is plain text.
        return (
          <li key={e.id}>
            {onOpen ? (
              <button type="button" className="journal-row" onClick={() => onOpen(e)}>
                {cells}
              </button>
            ) : (
              <div className="journal-row">{cells}</div>
            )}
          </li>
        );
      })}
    </ul>
  );
}
