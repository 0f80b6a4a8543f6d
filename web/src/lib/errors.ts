// Every failure the user sees is the core's own sentence; this only unwraps
// whatever shape the rejection arrived in.
export function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === 'object' && 'message' in value && typeof (value as { message: unknown }).message === 'string') {
    return (value as { message: string }).message;
  }
  return String(value);
}
