// Waits end as soon as what they wait for is there; the bound only matters on
// a loaded machine, where a lazily loaded page can take seconds to arrive.
import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 5000 });
