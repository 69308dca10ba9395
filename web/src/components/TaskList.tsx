// The day's tasks with their totals; the last row is the time without a task.
import { useTranslation } from "react-i18next";
import type { TaskTotal } from "../lib/day";
import { formatClock } from "../lib/format";
import { tooltipProps } from "../ui/Tooltip";
import "./TaskList.css";

export interface TaskListProps {
  /** Task totals with names, largest first. */
  tasks: TaskTotal[];
  /** Minutes without a task. */
  noTask: number;
  /** One line per task (calendar day card). */
  compact?: boolean;
}

export function TaskList({ tasks, noTask, compact = false }: TaskListProps) {
  const { t } = useTranslation();
  const scale = Math.max(1, ...tasks.map((x) => x.min));
  return (
    <ul className={`tasks${compact ? " compact" : ""}`}>
      {tasks.map((x) => {
        const tip = x.name ? tooltipProps({ value: x.name }) : {};
        return (
          <li key={x.id} className="task-row">
            <div className="task-line">
              <span className="chip mono task-id">{x.id}</span>
              {compact ? (
                <span className="task-name one" {...tip}>
                  {x.name}
                </span>
              ) : (
                <span className="task-spacer" />
              )}
              <span className="task-total mono">{formatClock(x.min)}</span>
            </div>
            {compact ? null : (
              <>
                {x.name ? (
                  <div className="task-name two" {...tip}>
                    {x.name}
                  </div>
                ) : null}
                <div className="task-bar">
                  <span style={{ width: `${((x.min / scale) * 100).toFixed(1)}%` }} />
                </div>
              </>
            )}
          </li>
        );
      })}
      <li className="task-row task-none">
        <div className="task-line">
          <span className="task-none-label">{t("taskList.noTask.label")}</span>
          <span className="task-spacer" />
          <span className="task-total mono">{formatClock(noTask)}</span>
        </div>
      </li>
    </ul>
  );
}
