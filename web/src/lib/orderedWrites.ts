/**
 * Sends text one call at a time, in the order it came: calls made side by
 * side may be answered in any order (a shell would get "exit" as "eixt"), and
 * what comes while a call is on its way goes out together with the next one.
 * A failed call drops what was held and is reported to `onError`.
 */
export function orderedWrites(send: (data: string) => Promise<unknown>, onError: (err: unknown) => void = () => {}): (data: string) => void {
  let unsent = '';
  let writing = false;
  const next = () => {
    if (!unsent) {
      writing = false;
      return;
    }
    const data = unsent;
    unsent = '';
    writing = true;
    send(data).then(next, (err) => {
      writing = false;
      unsent = '';
      onError(err);
    });
  };
  return (data: string) => {
    unsent += data;
    if (!writing) next();
  };
}
