import React from 'react';
import { createRoot } from 'react-dom/client';
// The shared sheet comes first in the built stylesheet, so that each view's own rules win over
// it at equal specificity.
import './styles.css';
import App from './App.jsx';

createRoot(document.getElementById('root')).render(
  <React.StrictMode>
    <App />
  </React.StrictMode>,
);
