// The Labs flag gates experimental integrations; it is kept apart from the
// other settings because the Integrations page loads it on its own.
import { KEYS, EVENTS } from './settings';
import { readKey, writeKey } from './storage';

/** Kinds the Integrations page never lists, whatever the flag says. */
export const HIDDEN_INTEGRATION_KINDS: readonly string[] = ['vmware', 'docker', 'gdrive'];
/** Kinds listed only while Labs is on. */
export const LABS_INTEGRATION_KINDS: readonly string[] = ['ai'];

export function readLabs(): boolean {
  return readKey(KEYS.labs) === '1';
}

export function setLabs(on: boolean): void {
  writeKey(KEYS.labs, on ? '1' : '0');
  window.dispatchEvent(new CustomEvent<boolean>(EVENTS.labs, { detail: on }));
}

export function isIntegrationKindShown(kind: string, labs: boolean): boolean {
  if (HIDDEN_INTEGRATION_KINDS.includes(kind)) return false;
  if (LABS_INTEGRATION_KINDS.includes(kind)) return labs;
  return true;
}
