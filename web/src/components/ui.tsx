// The small building blocks every page uses: cards, fields, empty states, meters.
import { useState, type ReactNode } from 'react';
import { readCardOpen, writeCardOpen } from '../lib/settings';
import { Boundary } from './Boundary';
import { meterTone } from './format';
import { IconCaretDown, IconCaretRight } from './icons';

export interface CardProps {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
  collapsible?: boolean;
  collapseId?: string;
  startClosed?: boolean;
  className?: string;
}

export function Card({ title, subtitle, actions, children, collapsible, collapseId, startClosed, className }: CardProps) {
  const storeId = collapseId ?? (typeof title === 'string' && title !== '' ? title : 'card');
  const [open, setOpen] = useState(() => (collapsible ? readCardOpen(storeId, !startClosed) : true));
  const toggle = () => {
    writeCardOpen(storeId, !open);
    setOpen(!open);
  };
  return (
    <section className={`card${className ? ` ${className}` : ''}`}>
      <header className="card-head">
        <div className="card-titles">
          {collapsible ? (
            <button type="button" className="card-toggle" aria-expanded={open} onClick={toggle}>
              <span className="card-caret" aria-hidden="true">{open ? <IconCaretDown /> : <IconCaretRight />}</span>
              <h2 className="card-title">{title}</h2>
            </button>
          ) : (
            <h2 className="card-title">{title}</h2>
          )}
          {subtitle ? <p className="card-sub">{subtitle}</p> : null}
        </div>
        {actions ? <div className="card-actions">{actions}</div> : null}
      </header>
      {open ? (
        <div className="card-body">
          <Boundary>{children}</Boundary>
        </div>
      ) : null}
    </section>
  );
}

export function Field({ label, hint, children, htmlFor, className }: { label: ReactNode; hint?: ReactNode; children: ReactNode; htmlFor?: string; className?: string }) {
  return (
    <div className={className ? `field ${className}` : 'field'}>
      <label className="field-label" htmlFor={htmlFor}>
        {label}
      </label>
      {children}
      {hint ? <div className="field-hint">{hint}</div> : null}
    </div>
  );
}

export function FieldGroup({ title, children }: { title?: ReactNode; children: ReactNode }) {
  return (
    <fieldset className="field-group">
      {title ? <legend>{title}</legend> : null}
      {children}
    </fieldset>
  );
}

export function EmptyState({ title, hint, action }: { title: ReactNode; hint?: ReactNode; action?: ReactNode }) {
  return (
    <div className="empty">
      <h3>{title}</h3>
      {hint ? <p>{hint}</p> : null}
      {action ? <div className="empty-action">{action}</div> : null}
    </div>
  );
}

export function Meter({ pct, label }: { pct: number; label?: string }) {
  const clamped = Math.max(0, Math.min(100, Number.isFinite(pct) ? pct : 0));
  const tone = meterTone(clamped);
  return (
    <div className={`meter meter-${tone}`} role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(clamped)} aria-label={label}>
      <div className="meter-fill" style={{ width: `${clamped}%` }} />
    </div>
  );
}

export function Notice({ tone = 'info', children }: { tone?: 'info' | 'bad' | 'warn' | 'ok'; children: ReactNode }) {
  return (
    <div className={`notice notice-${tone}`} role={tone === 'bad' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

export function Switch({ checked, onChange, label, id }: { checked: boolean; onChange: (on: boolean) => void; label: string; id?: string }) {
  return (
    <button type="button" id={id} role="switch" aria-checked={checked} aria-label={label} className={`switch${checked ? ' on' : ''}`} onClick={() => onChange(!checked)}>
      <span className="switch-knob" />
    </button>
  );
}
