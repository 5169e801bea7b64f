import { Component, type CSSProperties, type ErrorInfo, type ReactNode } from 'react';

interface Props {
  children: ReactNode;
}

interface State {
  error: Error | null;
  generation: number;
}

const screen: CSSProperties = {
  height: '100%',
  overflow: 'auto',
  padding: 32,
  fontFamily: 'var(--font-mono, monospace)',
  fontSize: 13,
  color: '#e8e8e8',
  background: '#0f0f0f',
  userSelect: 'text',
};
const wrap: CSSProperties = { whiteSpace: 'pre-wrap', wordBreak: 'break-word', marginTop: 12 };

/** Replaces the whole page with an error screen when rendering throws. "Try
 * Again" mounts the page afresh: its state starts as at start-up. */
export class ErrorBoundary extends Component<Props, State> {
  override state: State = { error: null, generation: 0 };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  override componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error('[ErrorBoundary] Caught render error:', error, info.componentStack);
  }

  override render(): ReactNode {
    const { error, generation } = this.state;
    if (error) {
      return (
        <div style={screen} role="alert" data-testid="error-screen">
          <h1 style={{ color: '#d36a6a', fontSize: 18 }}>Something went wrong</h1>
          <div style={wrap}>{error.message}</div>
          {error.stack && <div style={{ ...wrap, color: '#a0a0a0' }}>{error.stack}</div>}
          <button
            type="button"
            style={{ marginTop: 20, padding: '6px 14px', background: '#264273', color: '#e8e8e8', borderRadius: 3 }}
            onClick={() => this.setState({ error: null, generation: generation + 1 })}
          >
            Try Again
          </button>
        </div>
      );
    }
    return <Generation key={generation}>{this.props.children}</Generation>;
  }
}

function Generation({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
