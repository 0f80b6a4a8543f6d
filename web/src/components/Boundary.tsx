// One card or panel that fails to render shows why in its own place; the
// rest of the page goes on.
import { Component, type ErrorInfo, type ReactNode } from 'react';

export const BOUNDARY_TITLE = 'This card could not be drawn';

interface Props {
  children?: ReactNode;
  /** A change of this value gives the content a fresh try (new record, new figures). */
  resetKey?: unknown;
  className?: string;
  /** Where the failure is shown in a place a plain block cannot go (a table row). */
  fallback?: (failure: ReactNode) => ReactNode;
}

interface State {
  error: unknown;
  key: unknown;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message || error.name;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export class Boundary extends Component<Props, State> {
  state: State = { error: null, key: undefined };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error ?? new Error('unknown error') };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return Object.is(props.resetKey, state.key) ? null : { error: null, key: props.resetKey };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(BOUNDARY_TITLE, error, info.componentStack);
  }

  render() {
    if (this.state.error === null) return this.props.children;
    const failure = (
      <div className={`boundary-failed${this.props.className ? ` ${this.props.className}` : ''}`} role="alert">
        <strong>{BOUNDARY_TITLE}</strong>
        <span className="boundary-message">{messageOf(this.state.error)}</span>
      </div>
    );
    return this.props.fallback ? this.props.fallback(failure) : failure;
  }
}
