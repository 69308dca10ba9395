// Shared widgets with one look on every screen.
import { useEffect, useId, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Icon, type IconName } from "./Icon";
import { radioKeyHandler, radioTabStop } from "./radio";
import { tooltipProps } from "./Tooltip";

export function Toast({ message, kind = "error" }: { message?: string; kind?: "error" | "note" }) {
  const { t } = useTranslation();
  const [hidden, setHidden] = useState<string | undefined>(undefined);
  // The same message stays hidden until a different one comes.
  useEffect(() => {
    if (message !== hidden) setHidden(undefined);
  }, [message]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!message || message === hidden) return null;
  return (
    <div className={`toast toast-${kind}`} role={kind === "error" ? "alert" : "status"}>
      {kind === "error" ? <Icon name="alert" size={14} /> : <Icon name="check" size={14} />}
      <span className="toast-text">{message}</span>
      <button type="button" className="icon-button small" aria-label={t("toast.closeButton.label")} onClick={() => setHidden(message)}>
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}

export function Alert({ children }: { children?: ReactNode }) {
  if (children === undefined || children === null || children === "" || children === false) return null;
  return (
    <p className="alert" role="alert">
      <Icon name="alert" size={14} />
      <span>{children}</span>
    </p>
  );
}

export type PillKind = "ok" | "warn" | "danger" | "rec";
const PILL_ICONS: Record<PillKind, IconName> = { ok: "check", warn: "alert", danger: "alert", rec: "capture" };

export function StatusPill({ kind, children }: { kind: PillKind; children: ReactNode }) {
  return (
    <span className={`pill pill-${kind}`}>
      <Icon name={PILL_ICONS[kind]} size={14} />
      {children}
    </span>
  );
}

export function Switch(props: {
  label: ReactNode;
  hint?: ReactNode;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  const id = useId();
  return (
    <div className={`switch-row${props.disabled ? " disabled" : ""}`}>
      <div className="switch-text">
        <label htmlFor={id} className="switch-label">
          {props.label}
        </label>
        {props.hint ? <div className="hint">{props.hint}</div> : null}
      </div>
      <input
        id={id}
        type="checkbox"
        role="switch"
        className="switch"
        checked={props.checked}
        disabled={props.disabled}
        aria-checked={props.checked}
        onChange={(e) => props.onChange(e.target.checked)}
      />
    </div>
  );
}

export function Checkbox(props: { label: ReactNode; checked: boolean; disabled?: boolean; onChange: (checked: boolean) => void }) {
  return (
    <label className={`checkbox${props.disabled ? " disabled" : ""}`}>
      <input type="checkbox" checked={props.checked} disabled={props.disabled} onChange={(e) => props.onChange(e.target.checked)} />
      <span>{props.label}</span>
    </label>
  );
}

export function TextField(props: {
  label: ReactNode;
  value: string;
  onChange: (value: string) => void;
  hint?: ReactNode;
  error?: string;
  type?: "text" | "password" | "number" | "url";
  placeholder?: string;
  disabled?: boolean;
  multiline?: boolean;
  rows?: number;
  mono?: boolean;
  name?: string;
  inputMode?: "numeric" | "decimal" | "url" | "text";
}) {
  const id = useId();
  const common = {
    id,
    name: props.name,
    value: props.value,
    placeholder: props.placeholder,
    disabled: props.disabled,
    "aria-invalid": props.error ? true : undefined,
    "aria-describedby": props.error || props.hint ? `${id}-note` : undefined,
    className: `input${props.mono ? " mono" : ""}`,
  };
  return (
    <div className="field">
      <label htmlFor={id} className="field-label">
        {props.label}
      </label>
      {props.multiline ? (
        <textarea {...common} rows={props.rows ?? 3} onChange={(e) => props.onChange(e.target.value)} />
      ) : (
        <input
          {...common}
          type={props.type ?? "text"}
          autoComplete={props.type === "password" ? "off" : undefined}
          inputMode={props.inputMode}
          onChange={(e) => props.onChange(e.target.value)}
        />
      )}
      {props.error ? (
        <div id={`${id}-note`} className="field-error">
          {props.error}
        </div>
      ) : props.hint ? (
        <div id={`${id}-note`} className="hint">
          {props.hint}
        </div>
      ) : null}
    </div>
  );
}

export function SelectField<T extends string>(props: {
  label: ReactNode;
  value: T;
  options: { value: T; label: string }[];
  onChange: (value: T) => void;
  hint?: ReactNode;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id} className="field-label">
        {props.label}
      </label>
      <select id={id} className="input" value={props.value} disabled={props.disabled} onChange={(e) => props.onChange(e.target.value as T)}>
        {props.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      {props.hint ? <div className="hint">{props.hint}</div> : null}
    </div>
  );
}

export function SegmentedControl<T extends string>(props: {
  label: string;
  value: T;
  options: { value: T; label: ReactNode; disabled?: boolean }[];
  onChange: (value: T) => void;
}) {
  const checked = props.options.findIndex((o) => o.value === props.value);
  const disabled = props.options.map((o) => !!o.disabled);
  const stop = radioTabStop(checked, disabled);
  return (
    <div
      className="segmented"
      role="radiogroup"
      aria-label={props.label}
      onKeyDown={radioKeyHandler(checked, disabled, (i) => props.onChange(props.options[i].value))}
    >
      {props.options.map((o, i) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === props.value}
          tabIndex={i === stop ? 0 : -1}
          className={o.value === props.value ? "active" : ""}
          disabled={o.disabled}
          onClick={() => props.onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Stepper(props: {
  caption: ReactNode;
  onPrev?: () => void;
  onNext?: () => void;
  prevLabel: string;
  nextLabel: string;
  /** Every caption the stepper may show: it takes the width of the widest, so its buttons never move. */
  captions?: readonly string[];
}) {
  return (
    <div className="stepper">
      <button type="button" className="icon-button" aria-label={props.prevLabel} {...tooltipProps({ value: props.prevLabel })} disabled={!props.onPrev} onClick={props.onPrev}>
        <Icon name="chevl" />
      </button>
      <span className="stepper-cell">
        <span className="stepper-caption">{props.caption}</span>
        {(props.captions ?? []).map((c, i) => (
          <span key={i} className="stepper-sizer" aria-hidden="true">
            {c}
          </span>
        ))}
      </span>
      <button type="button" className="icon-button" aria-label={props.nextLabel} {...tooltipProps({ value: props.nextLabel })} disabled={!props.onNext} onClick={props.onNext}>
        <Icon name="chevr" />
      </button>
    </div>
  );
}

export interface HeroStat {
  label: ReactNode;
  value: ReactNode;
  note?: ReactNode;
}

export function Hero({ figure, meta, stats = [] }: { figure: ReactNode; meta?: ReactNode; stats?: HeroStat[] }) {
  return (
    <section className="hero">
      <div className="hero-main">
        <div className="hero-figure mono">{figure}</div>
        {meta ? <div className="hero-meta">{meta}</div> : null}
      </div>
      {stats.length ? (
        <div className="hero-stats">
          {stats.slice(0, 3).map((s, i) => (
            <div className="hero-stat" key={i}>
              <div className="label">{s.label}</div>
              <div className="hero-stat-value mono">{s.value}</div>
              {s.note ? <div className="hero-stat-note">{s.note}</div> : null}
            </div>
          ))}
        </div>
      ) : null}
    </section>
  );
}

export function PageHeader(props: { title: ReactNode; subtitle?: ReactNode; nav?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-header">
      <div className="page-title">
        <h1>{props.title}</h1>
        {props.subtitle ? <span className="page-subtitle">{props.subtitle}</span> : null}
      </div>
      <div className="page-tools">
        {props.nav ? <div className="page-nav">{props.nav}</div> : null}
        {props.nav && props.actions ? <span className="page-sep" aria-hidden="true" /> : null}
        {props.actions ? <div className="page-actions">{props.actions}</div> : null}
      </div>
    </header>
  );
}

export function Card(props: { title?: ReactNode; meta?: ReactNode; tools?: ReactNode; children?: ReactNode; className?: string; scroll?: boolean }) {
  return (
    <section className={`card${props.className ? " " + props.className : ""}`}>
      {props.title || props.meta || props.tools ? (
        <div className="card-head">
          {props.title ? <h2 className="card-title">{props.title}</h2> : null}
          {props.meta ? <span className="card-meta">{props.meta}</span> : null}
          {props.tools ? <div className="card-tools">{props.tools}</div> : null}
        </div>
      ) : null}
      <div className={`card-body${props.scroll ? " scroll" : ""}`}>{props.children}</div>
    </section>
  );
}

/** A button with an icon; `primary` and `small` pick the look. */
export function Button(props: {
  icon?: IconName;
  children?: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  primary?: boolean;
  danger?: boolean;
  small?: boolean;
  title?: string;
  type?: "button" | "submit";
}) {
  const cls = ["button", props.primary ? "primary" : "", props.danger ? "danger" : "", props.small ? "small" : ""].filter(Boolean).join(" ");
  // The shared tooltip, which also shows on keyboard focus (a title attribute never does).
  return (
    <button type={props.type ?? "button"} className={cls} onClick={props.onClick} disabled={props.disabled} {...tooltipProps(props.title ? { value: props.title } : undefined)}>
      {props.icon ? <Icon name={props.icon} size={props.small ? 14 : 16} /> : null}
      {props.children}
    </button>
  );
}
