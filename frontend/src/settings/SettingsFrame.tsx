// The pieces both settings pages are made of: the scrolling page with its column and title,
// the titled sections, the option lists with a round mark, and the drop-downs.
import type { ReactNode } from "react";
import { SelectChevron } from "../common/SelectChevron";
import "../styles/settings.css";

export function PageFrame(props: { view: string; title: string; subtitle: string; children: ReactNode }) {
  return (
    <section className="orv-settings-page" data-view-frame={props.view}>
      <div className="orv-settings-column">
        <h1 className="orv-settings-title">{props.title}</h1>
        <p className="orv-settings-subtitle">{props.subtitle}</p>
        {props.children}
      </div>
    </section>
  );
}

export function Section(props: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="orv-settings-section" data-section={props.id}>
      <h2 className="orv-settings-heading">{props.title}</h2>
      {props.children}
    </section>
  );
}

export type Option<T extends string> = { value: T; label: string; line: string };

export function OptionList<T extends string>(props: {
  name: string;
  options: Option<T>[];
  selected: T | null;
  onChoose: (value: T) => void;
}) {
  return (
    <div className="orv-options" role="radiogroup" data-options={props.name}>
      {props.options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === props.selected}
          className="orv-option"
          data-option={o.value}
          onClick={() => props.onChoose(o.value)}
        >
          <span
            className="orv-option-mark"
            aria-hidden="true"
          >
            {o.value === props.selected && <span className="orv-option-dot" />}
          </span>
          <span>
            <span className="orv-option-label">{o.label}</span>
            <span className="orv-option-line">{o.line}</span>
          </span>
        </button>
      ))}
    </div>
  );
}

export function Select<T extends string>(props: {
  name: string;
  id?: string;
  value: T;
  options: { value: T; label: string }[];
  onChange: (value: T) => void;
}) {
  return (
    <div className="orv-select-wrap">
      <select
        id={props.id}
        className="orv-select"
        data-select={props.name}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value as T)}
      >
        {props.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <SelectChevron />
    </div>
  );
}
