// Small controls shared by the screens: labelled fields, password fields,
// switches and the modal frame. Every control carries a label.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n';

let nextId = 0;
export function useId(prefix = 'f'): string {
  const ref = useRef<string>();
  if (!ref.current) ref.current = `${prefix}${++nextId}`;
  return ref.current;
}

interface FieldProps extends Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'onInput' | 'label' | 'value'> {
  label: string;
  value: string;
  onValue: (v: string) => void;
  hint?: string;
  error?: string | null;
}

// Focuses the field as it is mounted. The autofocus attribute would wait for
// the page's next rendering update, and keys typed into another field before
// then would go to this one.
function useFocusOnMount(on: unknown) {
  const ref = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    if (on) ref.current?.focus();
  }, []);
  return ref;
}

export function TextField({ label, value, onValue, hint, error, autoFocus, ...rest }: FieldProps) {
  const id = useId();
  const ref = useFocusOnMount(autoFocus);
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input
        id={id}
        ref={ref}
        value={value}
        onInput={(e) => onValue((e.target as HTMLInputElement).value)}
        aria-invalid={error ? 'true' : undefined}
        aria-describedby={error || hint ? id + '-m' : undefined}
        {...rest}
      />
      {(error || hint) && (
        <div id={id + '-m'} class={error ? 'msg error' : 'msg'} role={error ? 'alert' : undefined}>
          {error || hint}
        </div>
      )}
    </div>
  );
}

export function PasswordField(props: FieldProps & { caps?: boolean }) {
  const [shown, setShown] = useState(false);
  const [caps, setCaps] = useState(false);
  const { label, value, onValue, hint, error, autoFocus, ...rest } = props;
  const id = useId();
  const ref = useFocusOnMount(autoFocus);
  const onKey = (e: KeyboardEvent) => setCaps(e.getModifierState?.('CapsLock') ?? false);
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <div class="pw-row">
        <input
          id={id}
          ref={ref}
          type={shown ? 'text' : 'password'}
          value={value}
          autocomplete="off"
          spellcheck={false}
          onInput={(e) => onValue((e.target as HTMLInputElement).value)}
          onKeyUp={onKey}
          onKeyDown={onKey}
          aria-invalid={error ? 'true' : undefined}
          aria-describedby={error || hint || caps ? id + '-m' : undefined}
          {...rest}
        />
        <button type="button" class="icon-btn" aria-pressed={shown} onClick={() => setShown(!shown)}>
          {shown ? t('hide') : t('show')}
        </button>
      </div>
      {(error || hint || caps) && (
        <div id={id + '-m'} class={error ? 'msg error' : 'msg'} role={error ? 'alert' : undefined}>
          {error || (caps ? t('caps_lock_on') : hint)}
        </div>
      )}
    </div>
  );
}

export function Switch({ label, checked, onChange, text }: { label: string; checked: boolean; onChange: (v: boolean) => void; text?: string }) {
  const id = useId('s');
  return (
    <div class="switch-row">
      <input id={id} type="checkbox" role="switch" checked={checked} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <label for={id}>
        <span>{label}</span>
        {text && <small>{text}</small>}
      </label>
    </div>
  );
}

export function Select({ label, value, options, onChange }: { label: string; value: string; options: [string, string][]; onChange: (v: string) => void }) {
  const id = useId('c');
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <select id={id} value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        {options.map(([v, l]) => (
          <option value={v} key={v}>
            {l}
          </option>
        ))}
      </select>
    </div>
  );
}

// A modal dialog. Escape and a click beside it call `onClose`, unless the
// dialog is `sticky`; focus moves into it and stays within it.
export function Modal({ title, onClose, sticky, children, wide }: { title: string; onClose: () => void; sticky?: boolean; children: ComponentChildren; wide?: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const id = useId('d');
  useEffect(() => {
    const prev = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>('input, select, textarea, button:not([data-close])');
    (first ?? box.current)?.focus();
    return () => prev?.focus?.();
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      if (!sticky) onClose();
    } else if (e.key === 'Tab' && box.current) {
      const f = [...box.current.querySelectorAll<HTMLElement>('input, select, textarea, button, a[href], [tabindex="0"]')].filter((el) => !(el as HTMLButtonElement).disabled);
      if (!f.length) return;
      const [a, z] = [f[0], f[f.length - 1]];
      if (e.shiftKey && document.activeElement === a) (e.preventDefault(), z.focus());
      else if (!e.shiftKey && document.activeElement === z) (e.preventDefault(), a.focus());
    }
  };
  return (
    <div class="backdrop" onMouseDown={(e) => e.target === e.currentTarget && !sticky && onClose()} onKeyDown={onKey}>
      <div class={wide ? 'modal wide' : 'modal'} role="dialog" aria-modal="true" aria-labelledby={id} ref={box} tabIndex={-1} data-dialog>
        <h2 id={id}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

export function Busy() {
  return <div class="busy" role="status" aria-label="…"><span class="spinner" /></div>;
}

// Twelve bullets stand for a hidden value.
export const HIDDEN = '••••••••••••';

export function today(): string {
  const d = new Date();
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}
