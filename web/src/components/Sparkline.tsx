// A tiny trend line under a menu entry: 160 × 22 units, lowest value at the bottom.
export function sparklinePoints(values: readonly number[], width = 160, height = 22): string {
  if (values.length < 2) return '';
  const min = Math.min(...values);
  const max = Math.max(...values);
  const span = max - min;
  return values
    .map((v, i) => {
      const x = (i / (values.length - 1)) * width;
      // a flat series sits on the bottom line rather than dividing by zero
      const y = span === 0 ? height : height - ((v - min) / span) * height;
      return `${round(x)},${round(y)}`;
    })
    .join(' ');
}

function round(n: number): number {
  return Math.round(n * 100) / 100;
}

export function Sparkline({ values }: { values: readonly number[] }) {
  if (values.length < 2) return null;
  return (
    <svg className="sparkline" viewBox="0 -1 160 24" preserveAspectRatio="none" aria-hidden="true">
      <polyline points={sparklinePoints(values)} fill="none" stroke="currentColor" strokeWidth={1.5} vectorEffect="non-scaling-stroke" />
    </svg>
  );
}
